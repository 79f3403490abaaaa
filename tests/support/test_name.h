/*
 * Names of parameterised cases made from their text: letters and digits kept,
 * every run of anything else one underscore. The names stay the same from
 * build to build (a CI keeps each case's history by its name); two cases
 * whose texts give one name make GoogleTest refuse the suite.
 */
#ifndef KESTREL_TESTS_SUPPORT_TEST_NAME_H
#define KESTREL_TESTS_SUPPORT_TEST_NAME_H

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace kestrel::test {

inline std::string case_name(std::string_view text) {
    std::string out;
    for (char ch : text) {
        const bool keep = std::isalnum(static_cast<unsigned char>(ch)) != 0;
        if (keep)
            out += ch;
        else if (!out.empty() && out.back() != '_')
            out += '_';
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out.empty() ? std::string("empty") : out;
}

/* A name generator for INSTANTIATE_TEST_SUITE_P: the case's name made from
 * what GoogleTest prints of it (its PrintTo). */
struct PrintedName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T> &info) const {
        return case_name(::testing::PrintToString(info.param));
    }
};

}  // namespace kestrel::test

#endif
