/*
 * Guesses a media type by running a body's first bytes through signature tables in a fixed order;
 * the first match decides. The HTML and XML patterns are compared after leading blanks, the other
 * signatures from the very first byte. What no signature claims is split into text and binary by a
 * scan for control bytes. The tables are plain data, so a new type usually needs a row only, but
 * its place in the order of tests matters.
 */
#include "http/content_type.h"

#include <cstdint>

namespace trel::http {
namespace {

constexpr std::size_t kSniffLen = 512;

constexpr std::string_view kTextUtf8 = "text/plain; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

// Vertical tab is not in the set: input led by it is not trimmed, and IsText counts that byte as
// binary.
constexpr bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// A byte that may end an HTML tag name.
constexpr bool IsTagTerminator(unsigned char c) { return c == ' ' || c == '>'; }

// A prefix that must match exactly, without skipping leading blanks.
struct ExactSig {
  // Compared from the first byte of the input, so the prefix may hold zero bytes as long as the
  // view's length covers them.
  std::string_view prefix;
  std::string_view type;
};

// A pattern compared under a mask, optionally after leading blanks.
struct MaskedSig {
  // Must be at least as long as the pattern, because MatchMasked indexes both by the pattern's
  // length.
  std::string_view mask;
  // Must be zero wherever the mask is zero. The masked input byte is 0 there, so another value
  // could never match.
  std::string_view pattern;
  bool skip_ws;
  std::string_view type;
};

// Matches an HTML tag opener case-insensitively after leading blanks.
bool MatchHtml(std::string_view data, std::string_view tag) {
  // One byte more than the tag is needed for the terminator, so a body of just "<html" is no
  // match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(tag[i]);
    unsigned char got = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 folds a lower-case letter to upper case: 'h' is 0x68 and becomes 0x48,
    // 'H'. Tags must therefore be written in upper case. Their other characters, such as '<', '!'
    // and '1', are compared unchanged.
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (want != got) return false;
  }
  // Keeps a short tag from claiming a longer one: "<B" does not match "<body>", as 'o' follows,
  // while "<b>" does.
  return IsTagTerminator(static_cast<unsigned char>(data[tag.size()]));
}

bool MatchMasked(std::string_view data, const MaskedSig& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(sig.mask[i])) !=
        static_cast<unsigned char>(sig.pattern[i])) {
      return false;
    }
  }
  return true;
}

// ISO base media file: a "ftyp" box naming an mp4 brand.
bool MatchMp4(std::string_view data) {
  // Covers the box size, the box type and the first brand, 4 bytes each.
  if (data.size() < 12) return false;
  // The box size is big-endian: bytes 00 00 00 18 give 24, and the loop below then looks at
  // offsets 8, 16 and 20. Going through unsigned char keeps bytes from 0x80 up from being
  // sign-extended.
  uint32_t box = (uint32_t{static_cast<unsigned char>(data[0])} << 24) |
                 (uint32_t{static_cast<unsigned char>(data[1])} << 16) |
                 (uint32_t{static_cast<unsigned char>(data[2])} << 8) | uint32_t{static_cast<unsigned char>(data[3])};
  // The whole box must lie within the data given, which keeps each substr below in range. As the
  // caller cuts the data to 512 bytes, a longer box is no match. A size of 0 passes here but
  // leaves the loop nothing to look at.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (uint32_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // minor version
    // Three of the brand's four bytes are compared, so both "mp41" and "mp42" match.
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) pass, as do 0x7F and everything
// above it. Empty input counts as text.
bool IsText(std::string_view data) {
  // The unsigned type matters: where char is signed, UTF-8 bytes from 0x80 up would be negative
  // and fail the first test.
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

// The order within this list is free, as the terminator test lets no entry match a longer tag.
constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                          "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                          "<B",             "<BODY", "<BR",    "<P",     "<!--"};

using namespace std::string_view_literals;

// In the order the standard checks them (after the HTML tags).
constexpr MaskedSig kXml{"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"sv};

constexpr ExactSig kDocumentSigs[] = {
    {"%PDF-"sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, "application/postscript"sv},
};

// The zero-masked bytes at the end accept any value but must be present, so a body needs at least
// four bytes to match, even for a two-byte mark.
constexpr MaskedSig kBomSigs[] = {
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"sv},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"sv},
};

// The sv suffix takes the length from the literal. Built from a plain pointer, a view would end at
// the first zero byte, and an empty prefix matches everything.
constexpr ExactSig kImageSigs[] = {
    {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    {"BM"sv, "image/bmp"sv},
    {"GIF87a"sv, "image/gif"sv},
    {"GIF89a"sv, "image/gif"sv},
};
constexpr MaskedSig kWebp{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                          "RIFF\x00\x00\x00\x00WEBPVP"sv, false, "image/webp"sv};
constexpr ExactSig kImageSigs2[] = {
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, "image/jpeg"sv},
};

// Some literals are split because a hex escape takes in every hex digit after it: "\x00AIFF" in
// one piece would read the 'A' as part of the escape. "WAVE" needs no split, as 'W' is no hex
// digit.
constexpr MaskedSig kMediaSigs[] = {
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, false, "audio/aiff"sv},
    {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"sv},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"sv},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"sv},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, false, "video/avi"sv},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"sv},
};

constexpr ExactSig kWebm{"\x1A\x45\xDF\xA3"sv, "video/webm"sv};

// 34 bytes of anything, then "LP".
constexpr MaskedSig kEot{
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
    false, "application/vnd.ms-fontobject"sv};

// No prefix here begins another one, so rows can be reordered freely.
constexpr ExactSig kFontAndArchiveSigs[] = {
    {"\x00\x01\x00\x00"sv, "font/ttf"sv},
    {"OTTO"sv, "font/otf"sv},
    {"ttcf"sv, "font/collection"sv},
    {"wOFF"sv, "font/woff"sv},
    {"wOF2"sv, "font/woff2"sv},
    {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    {"\x00\x61\x73\x6D"sv, "application/wasm"sv},
};

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  // Cutting first bounds the work of every later test; leading blanks count towards the limit.
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::size_t first = 0;
  while (first < data.size() && IsWhitespace(static_cast<unsigned char>(data[first]))) ++first;
  // For a body of blanks only, first equals the size and this is an empty view, which ends up as
  // plain text.
  const std::string_view trimmed = data.substr(first);

  for (std::string_view tag : kHtmlTags) {
    if (MatchHtml(trimmed, tag)) return kHtml;
  }
  if (MatchMasked(trimmed, kXml)) return kXml.type;
  // From here on signatures are tested on the untrimmed data: " %PDF-" with a leading blank is not
  // taken for a PDF.
  for (const auto& sig : kDocumentSigs) {
    if (data.starts_with(sig.prefix)) return sig.type;
  }
  for (const auto& sig : kBomSigs) {
    if (MatchMasked(data, sig)) return sig.type;
  }
  for (const auto& sig : kImageSigs) {
    if (data.starts_with(sig.prefix)) return sig.type;
  }
  if (MatchMasked(data, kWebp)) return kWebp.type;
  for (const auto& sig : kImageSigs2) {
    if (data.starts_with(sig.prefix)) return sig.type;
  }
  for (const auto& sig : kMediaSigs) {
    if (MatchMasked(data, sig)) return sig.type;
  }
  if (MatchMp4(data)) return "video/mp4";
  if (data.starts_with(kWebm.prefix)) return kWebm.type;
  // Looks at the values of bytes 34 and 35 alone, so its place matters: whatever the tests above
  // claim never gets here.
  if (MatchMasked(data, kEot)) return kEot.type;
  for (const auto& sig : kFontAndArchiveSigs) {
    if (data.starts_with(sig.prefix)) return sig.type;
  }
  if (IsText(trimmed)) return kTextUtf8;
  return kOctetStream;
}

}  // namespace trel::http
