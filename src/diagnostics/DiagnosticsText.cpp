/*
 * Runs regular expressions, measures and cuts text by user-perceived characters, and checks UTF-8
 * bytes. Matching and replacing point a matcher, kept per pattern and thread, at the caller's text
 * and then back at a lasting empty string before they return. Counting and cutting share one break
 * iterator per thread and fall back to code points when it could not be made. ICU failures while
 * matching or replacing come back as false or none, while a pattern that does not compile ends the
 * process.
 */
#include "DiagnosticsText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <unordered_map>

namespace zv::diagnostics {

std::unique_ptr<icu::RegexPattern> compilePattern(const char* pattern)
{
    UErrorCode status = U_ZERO_ERROR;
    UParseError where {};
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, where, status));
    if (U_FAILURE(status) || !compiled)
        std::abort();
    return compiled;
}

namespace {

// What a kept matcher points at between uses.
const icu::UnicodeString& emptyText()
{
    static const icu::UnicodeString empty;
    return empty;
}

std::atomic<RegexFault> injectedFault { RegexFault::none };

// Making a matcher costs more than most matches here, so one per pattern is kept and reset for
// each text. Patterns live for the whole process (they are static), so their address is a key.
icu::RegexMatcher* matcherFor(const icu::RegexPattern& pattern)
{
    // Tested before the lookup, so the fault also hits patterns whose matcher is already kept.
    if (injectedFault.load() == RegexFault::makingMatcher)
        return nullptr;
    thread_local std::unordered_map<const icu::RegexPattern*, std::unique_ptr<icu::RegexMatcher>> matchers;
    // The lookup inserts an empty entry for a new pattern; if making the matcher fails, the entry
    // stays empty and the next call tries again.
    auto& matcher = matchers[&pattern];
    if (!matcher) {
        UErrorCode status = U_ZERO_ERROR;
        matcher.reset(pattern.matcher(status));
        if (U_FAILURE(status))
            matcher.reset();
    }
    return matcher.get();
}

} // namespace

bool matchesWhole(const icu::RegexPattern& pattern, const std::string& text)
{
    icu::RegexMatcher* matcher = matcherFor(pattern);
    if (!matcher)
        return false;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    matcher->reset(input);
    bool matched = matcher->matches(status);
    // The matcher must not keep pointing at the local text.
    matcher->reset(emptyText());
    return U_SUCCESS(status) && matched;
}

std::optional<icu::UnicodeString> replaceAll(
    const icu::RegexPattern& pattern, const icu::UnicodeString& text, const icu::UnicodeString& replacement)
{
    icu::RegexMatcher* matcher = matcherFor(pattern);
    if (!matcher)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    matcher->reset(text);
    icu::UnicodeString result = matcher->replaceAll(replacement, status);
    matcher->reset(emptyText());
    // The fault is applied after the real replacement and the reset, so the kept matcher is left
    // as after any other call.
    if (injectedFault.load() == RegexFault::replacing)
        status = U_MEMORY_ALLOCATION_ERROR;
    if (U_FAILURE(status) || result.isBogus())
        return std::nullopt;
    return result;
}

void injectRegexFault(RegexFault fault)
{
    injectedFault.store(fault);
}

namespace {

icu::BreakIterator* characterIterator()
{
    // Creating an iterator loads break rules; one per thread is kept.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        // A failure is remembered: this thread's iterator stays null, and its callers work in code
        // points from then on.
        if (U_FAILURE(status))
            created.reset();
        return created;
    }();
    return iterator.get();
}

} // namespace

std::size_t graphemeCount(const icu::UnicodeString& text)
{
    icu::BreakIterator* iterator = characterIterator();
    // Code points overcount combined characters: "e" followed by a combining accent gives 2 here
    // but 1 through the iterator.
    if (!iterator)
        return static_cast<std::size_t>(text.countChar32());
    iterator->setText(text);
    std::size_t count = 0;
    iterator->first();
    // Text of n clusters has n + 1 boundaries and first() took the one at 0, so each step ends one
    // cluster and empty text gives 0.
    while (iterator->next() != icu::BreakIterator::DONE)
        ++count;
    return count;
}

std::size_t graphemeCount(const std::string& utf8)
{
    return graphemeCount(icu::UnicodeString::fromUTF8(utf8));
}

icu::UnicodeString firstGraphemes(const icu::UnicodeString& text, std::size_t count)
{
    // Every cluster holds at least one code unit, so a short text is kept whole without a walk.
    if (static_cast<std::size_t>(text.length()) <= count)
        return text;
    icu::BreakIterator* iterator = characterIterator();
    if (!iterator) {
        int32_t end = text.moveIndex32(0, static_cast<int32_t>(std::min<std::size_t>(count, INT32_MAX)));
        return text.tempSubString(0, end);
    }
    iterator->setText(text);
    int32_t end = iterator->first();
    // For "e", a combining accent, "x", "y" and a count of 2, end goes 0, 2, 3, which keeps three
    // code units.
    for (std::size_t taken = 0; taken < count; ++taken) {
        int32_t next = iterator->next();
        if (next == icu::BreakIterator::DONE)
            return text;
        end = next;
    }
    // The substring is a read-only alias of the buffer of text, not a copy, so text must outlive
    // it.
    return text.tempSubString(0, end);
}

std::string toUtf8(const icu::UnicodeString& text)
{
    std::string result;
    text.toUTF8String(result);
    return result;
}

bool isValidUtf8(const std::string& bytes)
{
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte narrows the second byte's range: E0 80..9F and F0 80..8F would be
        // overlong, ED A0..BF a surrogate, F4 90..BF past U+10FFFF.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                low = 0xA0;
            else if (c == 0xED)
                high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                low = 0x90;
            else if (c == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        // Tested before any later byte is read: E2 82 at the end of the input needs a third byte
        // and fails here.
        if (i + length > n)
            return false;
        if (s[i + 1] < low || s[i + 1] > high)
            return false;
        for (std::size_t k = 2; k < length; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF)
                return false;
        }
        i += length;
    }
    return true;
}

} // namespace zv::diagnostics
