// formatbase convert INPUT... --to FORMAT --outdir DIR [--jobs N]: many
// files converted at once, each into DIR under its own base name.
#pragma once

namespace fbcli {

// The batch part of formatbase convert --help.
extern const char kBatchUsage[];

// Whether the arguments of convert ask for a batch (--outdir or --jobs
// before the end of the options).
bool IsBatchConvert(int argc, char** argv);
// argv[0] is "convert".
int RunBatchConvert(int argc, char** argv);

}  // namespace fbcli
