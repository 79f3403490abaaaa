// kestrel-console-texts: the console's texts as the console oracle knows them,
// for the scripts that drive a terminal (tests/tools/*.py), so that they read
// the console from the one place that describes it.
//
//   kestrel-console-texts menu   the menu, bytes as they arrive (CR LF)
//   kestrel-console-texts keys   each key and its name, a line each
#include <cstdio>
#include <cstring>

#include "console_grammar.h"

int main(int argc, char **argv) {
    using namespace kestrel::oracle;
    if (argc == 2 && std::strcmp(argv[1], "menu") == 0) {
        const std::string menu = menu_text();
        std::fwrite(menu.data(), 1, menu.size(), stdout);
    } else if (argc == 2 && std::strcmp(argv[1], "keys") == 0) {
        for (const ConsoleKey &k : console_keys()) std::printf("%c %s\n", k.key, k.help);
    } else {
        std::fprintf(stderr, "usage: kestrel-console-texts menu|keys\n");
        return 2;
    }
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 3;
}
