// The formatbase tool, run as a user runs it, on the built module.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The outcome of one shell command. An exit_code of -1 means that no exit status was obtained, as
// when a signal ended the process.
struct Result {
  int exit_code = -1;
  std::string out, err;
};

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error, so a missing file shows up later as a failed comparison.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string TempPath(const std::string& name) {
  // The process id keeps test binaries running side by side apart. Within one process the same
  // name gives the same path again, so two live files need different names.
  return ::testing::TempDir() + "fbtool_" + std::to_string(getpid()) + "_" + name;
}

// Runs a shell command line; stdout and stderr captured apart.
Result Shell(const std::string& command) {
  // These two files are used afresh by each call, which works because calls follow one another and
  // each removes its files before it returns.
  const std::string out = TempPath("out"), err = TempPath("err");
  Result r;
  // The redirections go at the end of the line, so in a pipeline or a list of commands they would
  // cover just the last one. std::system waits for the shell to finish, so both files are complete
  // when they are read below.
  const int s = std::system((command + " >" + out + " 2>" + err).c_str());
  // std::system returns a wait status, not an exit code: an exit with 2 has to be unpacked to give
  // 2. A command the shell cannot find arrives here as 127.
  r.exit_code = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  r.out = Slurp(out);
  r.err = Slurp(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

// The arguments pass through the shell, so quoting works as at a prompt: 'TGA ' in single quotes
// keeps its trailing space.
Result Tool(const std::string& args) { return Shell(std::string(FB_TOOL) + " " + args); }

// Feeds text to a Python expression over `d` (the parsed JSON) and returns
// what it prints: Python's json module is the independent reader of our JSON.
std::string Python(const std::string& json, const std::string& expression, bool lines = false) {
  // JSON and script travel as files, so neither needs quoting for the shell, whatever quotes or
  // backslashes it holds.
  const std::string in = TempPath("json"), script = TempPath("py");
  // The stream is a temporary: it is flushed and closed at the end of the statement, before Python
  // opens the file. The script below relies on the same.
  std::ofstream(in) << json;
  // With `lines`, each non-blank line is parsed as a JSON value of its own and d is the list of
  // them, which suits the output of info --json: d[0] is then the first file's object.
  const std::string load = lines ? "[json.loads(l) for l in open(sys.argv[1]) if l.strip()]"
                                 : "json.load(open(sys.argv[1]))";
  std::ofstream(script) << "import json, sys\nd = " << load << "\nprint(" << expression << ")\n";
  const Result r = Shell("python3 " + script + " " + in);
  std::remove(in.c_str());
  std::remove(script.c_str());
  // EXPECT and not ASSERT, since ASSERT can return only from a void function. After a failure the
  // caller still gets whatever was printed, usually nothing, so its own comparison fails too.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // print ends its output with a newline; it is stripped so that callers can compare with plain
  // text such as "True".
  std::string s = r.out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(ToolFormats, ListsTheFifteenFormatsInIndexOrder) {
  const Result text = Tool("formats");
  ASSERT_EQ(text.exit_code, 0) << text.err;
  int lines = 0;
  for (char c : text.out) lines += c == '\n';
  EXPECT_EQ(lines, 16);  // a heading and fifteen rows
  EXPECT_NE(text.out.find("*.tga;*.vda;*.icb;*.vst;*.tpic"), std::string::npos);

  const Result json = Tool("formats --json");
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // Identifiers are four characters, padded with spaces, hence "PNG " before the comma but "JBIG"
  // without a gap.
  EXPECT_EQ(Python(json.out, "','.join(f['id'] for f in d)"),
            "PNG ,GIF ,ICO ,PBM ,PGM ,PPM ,JBIG,JBG2,JP2K,JPEG,WBMP,JNG ,PCX ,DCX ,TGA ");
  EXPECT_EQ(Python(json.out, "[f['index'] for f in d] == list(range(15))"), "True");
  // The whole key set is compared, so a key added to or dropped from the tool's output has to be
  // changed here as well.
  EXPECT_EQ(Python(json.out, "sorted(d[0].keys())"),
            "['edit', 'filter', 'id', 'index', 'long_name', 'mime_type', 'multi_page', 'read', "
            "'short_name', 'write']");
  EXPECT_EQ(Python(json.out, "(d[13]['mime_type'], d[8]['filter'])"),
            "('image/x-dcx', '*.jp2;*.jpc;*.j2k')");
}

TEST(ToolParams, FormatByIdOrIndexAndBothTables) {
  // The same table however the format is named.
  const Result a = Tool("params tga --json"), b = Tool("params 'TGA ' --json"), c = Tool("params 14 --json");
  ASSERT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.out, c.out);
  // Without --read the tool shows the writing table. The expected text is Python's way of printing
  // a tuple, quotes included.
  EXPECT_EQ(Python(a.out, "(d['format'], d['index'], d['table'])"), "('TGA ', 14, 'writing')");
  const Result read = Tool("params tga --read --json");
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(Python(read.out, "d['table']"), "reading");
  // Every descriptor carries these keys; enumerations list their values,
  // and a type-10 value its sub-parameters.
  for (const char* id : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11",
                                "12", "13", "14"}) {
    for (const char* table : {"", " --read"}) {
      const Result r = Tool(std::string("params ") + id + table + " --json");
      ASSERT_EQ(r.exit_code, 0) << id << table << r.err;
      // `<=` on sets asks for a subset, so further keys are allowed. all() over an empty list is
      // true, so a format without parameters passes.
      EXPECT_EQ(Python(r.out,
                       "all({'id', 'name', 'type', 'type_code', 'default'} <= set(p) and "
                       "(p['type_code'] not in (8, 10) or 'values' in p) and "
                       "(p['type_code'] != 10 or all('sub_parameters' in v for v in p['values'])) "
                       "for p in d['parameters'])"),
                "True")
          << id << table;
    }
  }
}

TEST(ToolParams, SubParametersAreNestedUnderTheirValue) {
  const Result r = Tool("params tga --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  if (Python(r.out, "len(d['parameters'])") == "0") GTEST_SKIP() << "TGA has no tables yet";
  // The TGA writing table: ITYP's "Indexed" (9) carries DITH.
  EXPECT_EQ(Python(r.out,
                   "[s['id'] for p in d['parameters'] if p['id'] == 'ITYP' for v in p['values'] "
                   "if v['value'] == 9 for s in v['sub_parameters']]"),
            "['DITH']");
  const Result text = Tool("params tga");
  EXPECT_NE(text.out.find("DITH"), std::string::npos);
}

TEST(ToolModule, OptionThenEnvironmentThenBesideTheTool) {
  // The stand-in module has five formats, the real one fifteen.
  const std::string fake = FB_FAKE_MODULE, tool = FB_TOOL;
  // Each row sets up rival sources and the format count tells which one won. In the third the
  // environment names a file that does not exist, yet --module decides; in the last the option
  // wins over a working environment value, though it comes after the command. count is text
  // because Python's answer is.
  struct Case {
    std::string command;
    const char* count;
  } cases[] = {
      {"env -u FORMATBASE_MODULE " + tool + " formats --json", "15"},  // ../lib beside the tool
      {"env FORMATBASE_MODULE=" + fake + " " + tool + " formats --json", "5"},
      {"env FORMATBASE_MODULE=/nonexistent.so " + tool + " --module " + fake + " formats --json", "5"},
      {"env FORMATBASE_MODULE=" + fake + " " + tool + " formats --json --module=" + std::string(FB_MODULE), "15"},
  };
  for (const Case& c : cases) {
    // Shell and not Tool, because env has to stand in front of the tool's path.
    const Result r = Shell(c.command);
    ASSERT_EQ(r.exit_code, 0) << c.command << ": " << r.err;
    EXPECT_EQ(Python(r.out, "len(d)"), c.count) << c.command;
  }
}

TEST(ToolUsage, ExitCodes) {
  struct Case {
    const char* args;
    // 2 is for a command line that is wrong in itself, 1 for a sound one whose work fails, such as
    // a module that cannot be loaded.
    int exit_code;
    // A fragment looked for anywhere in stderr, so the wording around it may change. In "--threads
    // formats" the option takes the next word as its value, so the complaint is about the number
    // and not about a missing command.
    const char* in_stderr;
  } cases[] = {
      {"", 2, "no command"},
      {"frobnicate", 2, "unknown command"},
      {"params", 2, "which format"},
      {"params nosuch", 2, "TGA"},  // the choices are listed
      {"info", 2, "which files"},
      {"info --bogus x", 2, "unknown option"},
      {"formats extra", 2, "unexpected"},
      {"--module", 2, "--module"},
      {"--module /nonexistent/mod.so formats", 1, "/nonexistent/mod.so"},
      {"--help", 0, ""},
      {"--threads 0 formats", 0, ""},
      {"formats --threads auto", 0, ""},
      {"--threads=3 formats", 0, ""},
      {"--threads formats", 2, "--threads needs a number"},
      {"--threads -1 formats", 2, "--threads needs a number"},
      {"--threads 1025 formats", 2, "at most 1024"},
      {"formats --threads", 2, "--threads needs a number"},
  };
  for (const Case& c : cases) {
    const Result r = Tool(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.in_stderr), std::string::npos) << c.args << ": " << r.err;
  }
}

TEST(ToolInfo, AFileNoFormatKnowsIsAnErrorNamingIt) {
  const std::string path = TempPath("notes.txt");
  std::ofstream(path) << "Just some words, no picture at all.\n";
  const Result r = Tool("info " + path);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
  const Result missing = Tool("info /nonexistent/picture.png");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("/nonexistent/picture.png"), std::string::npos) << missing.err;
  // With --json the object is still printed, with the failing status.
  const Result json = Tool("info --json " + path);
  EXPECT_EQ(json.exit_code, 1);
  // JSON null becomes Python's None. The status is a string of hexadecimal digits, not a number.
  EXPECT_EQ(Python(json.out, "(d[0]['format'], d[0]['pages'], d[0]['status'])", true),
            "(None, [], '0x82650002')");
  std::remove(path.c_str());
}

// The samples, as their generator made them.
struct Sample {
  // Relative to the working directory, so the tests have to run where samples/ is found.
  const char* file;
  // The padded four-character identifier, compared as it stands with what info reports.
  const char* format;
  int width, height, colour_class;
};
const Sample kSamples[] = {
    {"samples/sweep.tga", "TGA ", 48, 32, 6},  {"samples/sweep.png", "PNG ", 48, 32, 6},
    {"samples/sweep.ppm", "PPM ", 48, 32, 5},  {"samples/ramp.pgm", "PGM ", 48, 32, 3},
    {"samples/checker.pbm", "PBM ", 48, 32, 1}, {"samples/bands.gif", "GIF ", 48, 32, 2},
    {"samples/bands.pcx", "PCX ", 48, 32, 2},  {"samples/ring.wbmp", "WBMP", 48, 32, 1},
    {"samples/sweep.ico", "ICO ", 16, 16, 6},
};

TEST(ToolInfo, DescribesTheSamplesOfEveryFormatThatReads) {
  const Result formats = Tool("formats --json");
  ASSERT_EQ(formats.exit_code, 0);
  // Spaces inside identifiers become underscores, because a space separates the entries: "PNG " is
  // listed as "PNG_". The loop below rewrites each sample's format in the same way before
  // searching for it.
  const std::string readable =
      Python(formats.out, "' '.join((f['id'] + '    ')[:4].replace(' ', '_') for f in d if f['read'])");
  int described = 0;
  for (const Sample& s : kSamples) {
    std::string key = s.format;
    for (char& c : key) c = c == ' ' ? '_' : c;
    // A format that cannot read yet is passed over, not failed; the test as a whole is skipped
    // when that leaves no sample.
    if (readable.find(key) == std::string::npos) continue;
    ++described;
    const Result r = Tool(std::string("info --json ") + s.file);
    ASSERT_EQ(r.exit_code, 0) << s.file << ": " << r.err;
    // sorted() of a dictionary gives its keys, so both key sets are checked exactly along with the
    // values. For samples/sweep.tga the expected text ends in 'TGA ', 1, 48, 32, 6, True.
    EXPECT_EQ(Python(r.out,
                     "(sorted(d[0]), sorted(d[0]['pages'][0]), d[0]['format'], len(d[0]['pages']), "
                     "d[0]['pages'][0]['width'], d[0]['pages'][0]['height'], "
                     "d[0]['pages'][0]['colour_class'], d[0]['probe'] in (1, 2, 3))",
                     true),
              "(['file', 'format', 'index', 'pages', 'probe', 'status'], "
              "['bits', 'colour_class', 'delay_ms', 'height', 'key_colour', 'palette_entries', "
              "'transparent', 'values', 'width'], '" +
                  std::string(s.format) + "', 1, " + std::to_string(s.width) + ", " +
                  std::to_string(s.height) + ", " + std::to_string(s.colour_class) + ", True)")
        << s.file;
    const Result text = Tool(std::string("info ") + s.file);
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_NE(text.out.find(std::to_string(s.width) + " x " + std::to_string(s.height)),
              std::string::npos)
        << text.out;
  }
  if (described == 0) GTEST_SKIP() << "no format reads yet";
}

TEST(ToolInfo, FromSkipsProbing) {
  const Result formats = Tool("formats --json");
  // Index 14 is TGA's place in the list that the formats test fixes.
  if (Python(formats.out, "d[14]['read']") != "True") GTEST_SKIP() << "TGA does not read yet";
  // A TGA file without its footer, under a name that says nothing.
  const std::string tga = Slurp("samples/sweep.tga");
  const std::string path = TempPath("picture.bin");
  // The footer is the last 26 bytes of the file. With it gone and a .bin name, --from is what
  // tells the tool the format.
  std::ofstream(path, std::ios::binary) << tga.substr(0, tga.size() - 26);
  const Result r = Tool("info --json --from tga " + path);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Python(r.out, "(d[0]['format'], d[0]['pages'][0]['width'])", true), "('TGA ', 48)");
  // formats --json spells the identifier as info does.
  EXPECT_EQ(Python(formats.out, "d[14]['id']"), "TGA ");
  std::remove(path.c_str());
}

TEST(ToolInfo, TextValuesSurviveJson) {
  const Result formats = Tool("formats --json");
  if (Python(formats.out, "d[14]['read'] and d[14]['write']") != "True")
    GTEST_SKIP() << "TGA does not read and write yet";
  // Quotes, a backslash, a tab and a line break in the texts of a file.
  const std::string path = TempPath("texts.tga");
  // Inside the shell's single quotes the double quotes, backslash, tab and line break all reach
  // the tool literally. The C++ escapes are resolved first, so the value holds one backslash.
  const Result made = Tool("--quiet convert samples/sweep.tga " + path +
                           " --set 'TX01=say \"hi\" \\ back\ttab' --set 'TX09=one\ntwo'");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const Result r = Tool("info --json " + path);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The text is unescaped twice, by C++ and then by Python: four backslashes here are two in the
  // script and one in the string compared. Comparing inside Python leaves just True or False to
  // print, so no line break has to survive the way back.
  EXPECT_EQ(Python(r.out, "d[0]['pages'][0]['values']['TX01'] == 'say \"hi\" \\\\ back\\ttab' and "
                          "d[0]['pages'][0]['values']['TX09'] == 'one\\ntwo'",
                   true),
            "True")
      << r.out;
  std::remove(path.c_str());
}

TEST(ToolInfo, WeakSignaturesTieOnTheExtensionThenTheIndex) {
  const Result formats = Tool("formats --json");
  if (Python(formats.out, "d[6]['read'] and d[14]['read']") != "True")
    GTEST_SKIP() << "JBIG and TGA do not both read yet";
  // A TGA file without its footer: TGA can only say "possibly" (3). Its
  // header (no identifier or colour map, type 2, origin 0xFFFF, 0xFFFF,
  // 2 x 2 pixels of 24 bits, top first) and first pixel are also a JBIG
  // header whose height is left to a NEWLEN marker, which JBIG too answers
  // with 3.
  const std::string tga = std::string("\0\0\x02\0\0\0\0\0\xFF\xFF\xFF\xFF\x02\0\x02\0\x18\x20", 18) +
                          std::string(13, '\0');
  // The same bytes go out under three names, so the name alone can change the answer. The
  // extensions .tga and .jbg settle the first two; .bin favours neither, and JBIG wins with index
  // 6 against 14.
  struct Case {
    const char* name;
    const char* format;
  } cases[] = {{"footerless.tga", "TGA "}, {"footerless.jbg", "JBIG"}, {"footerless.bin", "JBIG"}};
  for (const Case& c : cases) {
    const std::string path = TempPath(c.name);
    // Writing a std::string puts out its full size, zero bytes included: 18 of header and 13 after
    // it, 31 in all.
    std::ofstream(path, std::ios::binary) << tga;
    const Result r = Tool("info --json " + path);
    // The probe answer 3 is compared too: a stronger answer from either format would mean that no
    // tie was being tested.
    EXPECT_EQ(Python(r.out, "(d[0]['format'], d[0]['probe'])", true),
              std::string("('") + c.format + "', 3)")
        << c.name << ": " << r.err;
    std::remove(path.c_str());
  }
}

TEST(ToolProgress, ShownOnATerminalOnlyAndSilencedByQuiet) {
  // script(1) gives the tool a terminal; two files make work to show.
  const std::string files = " samples/sweep.tga samples/ramp.pgm";
  // script's -c runs the command, -e passes on its exit status and -q drops script's own messages;
  // the typescript goes to /dev/null. On a terminal the tool's stdout and stderr arrive together,
  // so the bar is looked for in tty.out. The inner command is in single quotes, so the tool's path
  // must not contain one.
  const Result tty = Shell("script -qec '" + std::string(FB_TOOL) + " info" + files + "' /dev/null");
  EXPECT_NE(tty.out.find("info ["), std::string::npos) << tty.out;
  const Result quiet =
      Shell("script -qec '" + std::string(FB_TOOL) + " --quiet info" + files + "' /dev/null");
  // This absence means something because the check above has shown that the same text does appear
  // without --quiet.
  EXPECT_EQ(quiet.out.find("info ["), std::string::npos) << quiet.out;
  // Without a terminal there is no bar either.
  EXPECT_EQ(Tool("info" + files).err.find("info ["), std::string::npos);
}

}  // namespace
