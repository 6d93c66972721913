// Checks of what a child process (a death test) left on its standard error, for the tests of
// the log, the fatal reports, the standard streams and every other suite with death tests. The child inherits the standard error
// that the test framework captures, so the standard-error channel writes straight into it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <utility>

namespace esktest {

// A matcher from a check that returns what is wrong, or the empty string.
class TextMatcher : public ::testing::MatcherInterface<const std::string&> {
public:
    TextMatcher(std::function<std::string(const std::string&)> check, const char* description)
        : check_(std::move(check)), description_(description) {}
    bool MatchAndExplain(const std::string& text,
                         ::testing::MatchResultListener* listener) const override {
        std::string problem = check_(text);
        *listener << problem;
        return problem.empty();
    }
    void DescribeTo(std::ostream* out) const override { *out << description_; }

private:
    std::function<std::string(const std::string&)> check_;
    const char* description_;
};

inline ::testing::Matcher<const std::string&> Matches(
    std::function<std::string(const std::string&)> check, const char* description) {
    return ::testing::MakeMatcher(new TextMatcher(std::move(check), description));
}

// The whole text matches `pattern`.
inline ::testing::Matcher<const std::string&> MatchesWhole(const std::string& pattern) {
    return Matches(
        [pattern](const std::string& text) {
            return std::regex_match(text, std::regex(pattern))
                       ? std::string()
                       : "standard error does not match /" + pattern + "/";
        },
        "matches the expected lines");
}

// Some part of the text matches `pattern` (ECMAScript syntax). googletest's own patterns are
// POSIX extended on Linux but only its simple form on Windows, without classes or counts.
inline ::testing::Matcher<const std::string&> ContainsPattern(const std::string& pattern) {
    return Matches(
        [pattern](const std::string& text) {
            return std::regex_search(text, std::regex(pattern))
                       ? std::string()
                       : "standard error \"" + text + "\" does not contain /" + pattern + "/";
        },
        "contains the expected text");
}

inline ::testing::Matcher<const std::string&> IsEmptyText() {
    return Matches(
        [](const std::string& text) {
            return text.empty() ? std::string() : "standard error holds \"" + text + "\"";
        },
        "is empty");
}

// The head of a log line: date, time and " : "; the level name follows.
inline const char kLogHead[] = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} : )";

}  // namespace esktest
