// A fuzzer's own libFuzzer flags, put into its command line.
#ifndef KESTREL_FUZZ_OWN_FLAGS_H
#define KESTREL_FUZZ_OWN_FLAGS_H

#include <sstream>
#include <string>
#include <vector>

namespace kestrel::fuzz {

/* The command line with `flags` (separated by spaces) after the program's
 * name and before its own arguments: libFuzzer reads its flags in order, so
 * one given on the command line overrides the fuzzer's own. argv() ends with
 * a null pointer, as a program's does; its strings live as long as this. */
class OwnFlags {
  public:
    OwnFlags(const char *flags, int argc, char **argv) {
        std::istringstream in(flags);
        for (std::string flag; in >> flag;) own_.push_back(flag);
        if (argc > 0) args_.push_back(argv[0]);
        for (std::string &flag : own_) args_.push_back(flag.data());
        for (int i = 1; i < argc; i++) args_.push_back(argv[i]);
        args_.push_back(nullptr);
    }
    OwnFlags(const OwnFlags &) = delete;
    OwnFlags &operator=(const OwnFlags &) = delete;

    int argc() const { return static_cast<int>(args_.size() - 1); }
    char **argv() { return args_.data(); }

  private:
    std::vector<std::string> own_;  // complete before args_ points into them
    std::vector<char *> args_;
};

}  // namespace kestrel::fuzz

#endif
