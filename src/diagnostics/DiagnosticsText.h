#pragma once

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

// Text helpers of the diagnostics service on ICU: regular expressions in ICU syntax and lengths in
// user-perceived characters (grapheme clusters).
namespace zv::diagnostics {

// Compiles an ICU pattern that is part of this program; a pattern that does not compile is a
// programming error and aborts.
std::unique_ptr<icu::RegexPattern> compilePattern(const char* pattern);

// matchesWhole() and replaceAll() keep one matcher per pattern, found by the pattern's address, so
// the patterns given to them must live for the whole process (callers keep them in statics).

// True when the whole of `text` matches `pattern`. A pattern's "$" alone would also accept a
// trailing line break; this does not.
bool matchesWhole(const icu::RegexPattern& pattern, const std::string& text);

// Every match of `pattern` in `text`, left to right without overlap, replaced by the literal
// `replacement` (which must hold no "$" or "\"); none when ICU fails (no matcher, no memory).
std::optional<icu::UnicodeString> replaceAll(
    const icu::RegexPattern& pattern, const icu::UnicodeString& text, const icu::UnicodeString& replacement);

// Lets tests see how callers cope with ICU failing: while set, making a matcher or replacing with
// one fails as it would when ICU runs out of memory.
enum class RegexFault { none, makingMatcher, replacing };
void injectRegexFault(RegexFault fault);

// The number of grapheme clusters in `text`.
std::size_t graphemeCount(const icu::UnicodeString& text);
std::size_t graphemeCount(const std::string& utf8);
// The first `count` grapheme clusters of `text` (all of it when it has fewer).
icu::UnicodeString firstGraphemes(const icu::UnicodeString& text, std::size_t count);

std::string toUtf8(const icu::UnicodeString& text);

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(const std::string& bytes);

} // namespace zv::diagnostics
