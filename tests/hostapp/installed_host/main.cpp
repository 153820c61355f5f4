// A host written against the installed headers and libraries only.
#include <cstdio>

#include <hostapp/lib/formatbase_host.h>
#include <hostapp/lib/convert_write.h>  // the writing engine's header stands alone too

int main(int argc, char** argv) {
  std::string error;
  auto module = fbhost::Module::Load(fbhost::Module::Locate(""), &error);
  if (!module) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  fbhost::Page page;  // value lists come from the installed params library
  if (ValueList_SetInteger(&page.values, param::kITYP, 16) != 1) return 1;
  uint32_t type = 0;
  if (!page.Integer(param::kITYP, &type) || type != 16) return 1;
  std::printf("%zu formats, last %s\n", module->size(), module->formats().back().id_text().c_str());
  if (argc > 1) {  // a picture to read through the installed module
    fbhost::Error failure;
    auto doc = fbhost::Document::OpenFile(*module, argv[1], {}, &failure);
    if (!doc) {
      std::fprintf(stderr, "%s: %s\n", argv[1], failure.message.c_str());
      return 1;
    }
    fbhost::Page picture;
    if (fbhost::IsError(doc->ReadPage(0, &picture, nullptr, &failure))) return 1;
    std::printf("%s %d x %d\n", doc->format().id_text().c_str(), picture.width(), picture.height());
  }
  return 0;
}
