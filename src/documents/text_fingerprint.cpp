/*
 * Turns text into a sorted set of hashes, so that texts can be compared by the hashes they share.
 * Words are cut out and lower-cased, each run of three neighbours is hashed, and the smallest
 * distinct values are kept. For a PDF the text comes from its first pages, read under the PDFium
 * lock.
 */
#include "documents/text_fingerprint.h"

#include <algorithm>

#include <unicode/uchar.h>

#include "documents/pdfium_library.h"
#include "files/path_text.h"
#include "tessil/utf8.h"

namespace pairwick {

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// Letters and numbers of any script count; punctuation separates, so "don't" gives "don" and "t".
bool is_word_character(char32_t code) {
    if (u_hasBinaryProperty(static_cast<UChar32>(code), UCHAR_ALPHABETIC))
        return true;
    switch (u_charType(static_cast<UChar32>(code))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
        return true;
    default:
        return false;
    }
}

// Whether a word character starts at `at`; `length` is the bytes to step over either way.
bool word_character_at(std::string_view text, size_t at, size_t& length) {
    char32_t code = 0;
    if (!tessil::decode_utf8(text, at, code, length)) {
        // Steps one byte past invalid UTF-8, which thus separates words and cannot stall the scan.
        length = 1;
        return false;
    }
    return is_word_character(code);
}

} // namespace

// For "Foo, bar", position 0 gives "foo" with `next` 3, and 3 gives "bar" with `next` 8.
// Lower-casing follows the cut, so `next` stays an offset into the original text.
std::optional<TextWord> next_text_word(std::string_view text, size_t position) {
    size_t length = 0;
    while (position < text.size() && !word_character_at(text, position, length))
        position += length;
    if (position >= text.size())
        return std::nullopt;
    const size_t start = position;
    while (position < text.size() && word_character_at(text, position, length))
        position += length;
    return TextWord{to_lower_full(text.substr(start, position - start)), position};
}

uint64_t fnv1a64(std::string_view bytes) {
    uint64_t hash = kFnvOffsetBasis;
    for (char c : bytes) {
        // Without the cast a signed char from 0x80 up would be sign-extended and change the hash's
        // upper bits.
        hash ^= static_cast<uint8_t>(c);
        hash *= kFnvPrime;
    }
    return hash;
}

TextFingerprint text_fingerprint(std::string_view text) {
    std::vector<std::string> words;
    for (auto word = next_text_word(text, 0); word; word = next_text_word(text, word->next))
        words.push_back(std::move(word->word));
    if (words.size() < kTextFingerprintMinWords)
        return {};
    TextFingerprint hashes;
    // Relies on the minimum above being at least 2; with fewer words the subtraction would wrap.
    hashes.reserve(words.size() - 2);
    std::string shingle;
    for (size_t i = 0; i + 2 < words.size(); ++i) {
        shingle.assign(words[i]);
        shingle += ' ';
        shingle += words[i + 1];
        shingle += ' ';
        shingle += words[i + 2];
        hashes.push_back(fnv1a64(shingle));
    }
    std::sort(hashes.begin(), hashes.end());
    // std::unique drops neighbouring duplicates only, so the sort must come first.
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    if (hashes.size() > kTextFingerprintLength)
        hashes.resize(kTextFingerprintLength);
    return hashes;
}

tessil::ErrorOr<TextFingerprint> pdf_text_fingerprint(const std::string& path) {
    // Lock, document and page are declared in this order so that they are released in reverse.
    PdfiumLock lock = TRY(lock_pdfium());
    PdfDocument document = TRY(pdfium_load_document_from_file(lock, path));
    std::string text;
    for (uint64_t index = 0; index < kTextFingerprintPages; ++index) {
        auto page = PdfPage::load(document, index);
        // An index past the last page ends the loop here; a page without readable text is merely
        // skipped.
        if (page.is_error())
            break;
        auto page_text = page.value().text();
        if (page_text.is_error())
            continue;
        text += page_text.value();
        // Keeps the last word of one page from joining the first of the next.
        text += ' ';
    }
    return text_fingerprint(text);
}

} // namespace pairwick
