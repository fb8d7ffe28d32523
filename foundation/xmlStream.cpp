/*
 * Turns input bytes into tokens. nextToken() skips whitespace, then picks a handler by the first
 * byte: after '<' the next byte chooses a processing instruction, end tag, declaration or start
 * tag; outside a tag, a name byte or '&' starts text, and inside a tag it starts an attribute.
 * Each handler collects bytes with append(), which drops bytes past the limit, then NUL-terminates
 * into tagName_ or data_. The state that carries between calls is insideTag_ and slashAfterName_:
 * startTag() sets them, and the next token reads them. Input arrives through getChar() and
 * refill() from readChunk(), which xmlFileStream supplies in 64 KiB reads.
 */
#include "foundation/xmlStream.h"

#include <array>
#include <cstring>

#include "foundation/readNumber.h"
#include "platform/File.h"

namespace vel {
namespace {

// One less than each capacity, so terminate() always has room for the NUL after a full buffer.
constexpr std::size_t nameLimit = xmlStream::nameCapacity - 1;
constexpr std::size_t dataLimit = xmlStream::dataCapacity - 1;
constexpr std::size_t entityNameLimit = 31;
constexpr std::size_t fileChunkSize = 65536;

// Byte classes: bytes 128-255 are neither letters nor digits.
enum : unsigned char { nameClass = 1, whiteClass = 2 };

// NUL counts as whitespace, so NUL bytes between tokens are skipped, like blanks.
constexpr std::array<unsigned char, 256> makeClasses() {
    std::array<unsigned char, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || c == '_' || c == '.' || c == '-' || c == ':') classes[c] |= nameClass;
    }
    for (int c : {' ', '\t', '\r', '\n', '\v', '\0'}) classes[c] |= whiteClass;
    return classes;
}
constexpr std::array<unsigned char, 256> classes = makeClasses();

// The c >= 0 test keeps endOfInput (-1) from indexing the table.
inline bool isNameChar(int c) { return c >= 0 && (classes[c] & nameClass); }
inline bool isWhite(int c) { return c >= 0 && (classes[c] & whiteClass); }

// Bytes past the limit are dropped, but the caller's loop still reads them. A 300-byte name keeps
// its first 259 bytes, and the scan ends after the whole name.
inline void append(char* buffer, std::size_t& length, std::size_t limit, int c) {
    if (length < limit) buffer[length++] = static_cast<char>(c);
}

// The index is in range because length never exceeds limit, which is capacity - 1.
inline void terminate(char* buffer, std::size_t length) { buffer[length] = '\0'; }

// A character reference that names no 8-bit character (above 255, negative,
// or NUL, which would cut the text) becomes '?', as 8-bit narrowing does.
int referencedByte(int32_t code) { return code >= 1 && code <= 255 ? code : '?'; }

// "&#x41;": the hexadecimal form XML also allows. Any byte that is not a hex
// digit, or no digit at all, makes the reference name no character.
int hexReference(std::string_view digits) {
    if (digits.empty()) return '?';
    int32_t code = 0;
    for (char c : digits) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return '?';
        code = code * 16 + digit;
        // Stopping at 256 keeps the code from overflowing: "1F600" stops at "1F6" (502) and gives
        // '?'. "41" gives 4*16+1 = 65, and "00" gives 0, which referencedByte turns into '?'.
        if (code > 255) return '?';
    }
    return referencedByte(code);
}

}  // namespace

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The () value-initialises each buffer, so every view starts empty.
xmlStream::xmlStream()
    : tagName_(new char[nameCapacity]()), lastElement_(new char[nameCapacity]()), data_(new char[dataCapacity]()) {}

xmlStream::~xmlStream() = default;

// next_, end_ and ended_ are left alone, so reading resumes where it stopped and an ended input
// stays ended.
void xmlStream::reset() {
    std::memset(tagName_.get(), 0, nameCapacity);
    std::memset(lastElement_.get(), 0, nameCapacity);
    std::memset(data_.get(), 0, dataCapacity);
    tagLength_ = lastLength_ = dataLength_ = 0;
    insideTag_ = attributeHasValue_ = slashAfterName_ = closedEmpty_ = false;
}

// Raw NUL bytes can be stored in a buffer, so the view stops at the first one even when length is
// larger.
std::string_view xmlStream::view(const char* buffer, std::size_t length) {
    const void* nul = std::memchr(buffer, '\0', length);
    return {buffer, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer) : length};
}

// Returns the first byte of the new chunk and leaves next_ on the second. The first empty chunk
// sets ended_, and readChunk() is not called again after that.
int xmlStream::refill() {
    while (!ended_) {
        std::string_view chunk = readChunk();
        if (chunk.empty()) {
            ended_ = true;
            break;
        }
        next_ = chunk.data();
        end_ = next_ + chunk.size();
        return static_cast<unsigned char>(*next_++);
    }
    next_ = end_ = nullptr;
    return endOfInput;
}

int xmlStream::nextToken() {
    // slashAfterName_ lasts for exactly one token. For "<a/>", startTag() ends on the '/', and the
    // '>' read next is the tag close with closedEmpty_ set. For "<a />", the space stops the name,
    // and '/' then reaches endTag().
    bool slash = slashAfterName_;
    slashAfterName_ = false;
    closedEmpty_ = false;

    int c;
    do {
        c = getChar();
    } while (isWhite(c));
    if (c == endOfInput) return xmlEndOfInput;

    switch (c) {
    case '<': {
        int ch = getChar();
        if (ch == '?') return processingInstruction();
        if (ch == '/') return endTag();
        if (ch == '!') return declaration();
        // ch may be a byte that is not a name byte: "< a" gives a start tag with an empty name,
        // with insideTag_ set.
        return startTag(ch);
    }
    case '/':
        return endTag();
    case '>':
        insideTag_ = false;
        closedEmpty_ = slash;
        return xmlTagClose;
    case ']':
        do {
            c = getChar();
        } while (c != '>' && c != endOfInput);
        return xmlBracket;
    default:
        // Any other byte yields xmlNothing and is dropped, so the caller may see these between
        // real tokens.
        if (isNameChar(c) || c == '&') return insideTag_ ? attribute(c) : text(c);
        return xmlNothing;
    }
}

// The result keeps the "<?" and everything up to and including "?>". Cut off by the end of input,
// the partial text stays in tagName_, but lastElement_ is not updated.
int xmlStream::processingInstruction() {
    char* tag = tagName_.get();
    tagLength_ = 0;
    append(tag, tagLength_, nameLimit, '<');
    append(tag, tagLength_, nameLimit, '?');
    int previous = 0;
    for (;;) {
        int c = getChar();
        if (c == endOfInput) {
            terminate(tag, tagLength_);
            return xmlEndOfInput;
        }
        append(tag, tagLength_, nameLimit, c);
        if (c == '>' && previous == '?') break;
        previous = c;
    }
    terminate(tag, tagLength_);
    // tagLength_ + 1 copies the NUL as well.
    std::memcpy(lastElement_.get(), tag, tagLength_ + 1);
    lastLength_ = tagLength_;
    return xmlProcessingInstruction;
}

int xmlStream::startTag(int c) {
    insideTag_ = false;
    char* tag = tagName_.get();
    tagLength_ = 0;
    while (isNameChar(c)) {
        append(tag, tagLength_, nameLimit, c);
        c = getChar();
    }
    terminate(tag, tagLength_);
    // On the end of input the name is in tagName_, but lastElement_ still holds the previous
    // element.
    if (c == endOfInput) return xmlEndOfInput;
    // The byte that ended the name is already consumed. Only an immediate '>' leaves the tag
    // closed: "<item>" leaves insideTag_ false, and "<item id=" leaves it true.
    insideTag_ = c != '>';
    slashAfterName_ = c == '/';
    std::memcpy(lastElement_.get(), tag, tagLength_ + 1);
    lastLength_ = tagLength_;
    return xmlStartTag;
}

int xmlStream::endTag() {
    insideTag_ = false;
    char* tag = tagName_.get();
    tagLength_ = 0;
    int c = getChar();
    if (c == endOfInput) return xmlEndOfInput;
    // A '>' right after the slash ("</>" or the "/>" of " />") is reported as an end tag named
    // ">".
    if (c == '>') {
        append(tag, tagLength_, nameLimit, '>');
    } else {
        while (isNameChar(c)) {
            append(tag, tagLength_, nameLimit, c);
            c = getChar();
        }
    }
    terminate(tag, tagLength_);
    return c == endOfInput ? xmlEndOfInput : xmlEndTag;
}

// The first byte is passed in, because nextToken() has already read it; a leading '&' is stored as
// is.
int xmlStream::attribute(int c) {
    char* tag = tagName_.get();
    tagLength_ = 0;
    append(tag, tagLength_, nameLimit, c);
    c = getChar();
    while (isNameChar(c)) {
        append(tag, tagLength_, nameLimit, c);
        c = getChar();
    }
    terminate(tag, tagLength_);
    insideTag_ = true;
    while (isWhite(c)) c = getChar();
    // Without '=', data_ is not touched, so it still holds an earlier token's text.
    if (c != '=') {
        attributeHasValue_ = false;
        return c == endOfInput ? xmlEndOfInput : xmlAttribute;
    }

    attributeHasValue_ = true;
    char* out = data_.get();
    dataLength_ = 0;
    int quote = getChar();
    // The value is read only when it is quoted, and either quote byte ends it. An unquoted value
    // leaves data empty.
    if (quote == '"' || quote == '\'') {
        for (;;) {
            c = getChar();
            if (c == endOfInput || c == '"' || c == '\'') break;
            append(out, dataLength_, dataLimit, c == '&' ? decodeEntity(c) : c);
        }
    }
    terminate(out, dataLength_);
    return xmlAttribute;
}

int xmlStream::text(int c) {
    char* out = data_.get();
    dataLength_ = 0;
    bool sawAmpersand = false;
    while (c != '<') {
        if (c == endOfInput) {
            // Text not closed by a tag is not delivered.
            dataLength_ = 0;
            terminate(out, dataLength_);
            return xmlEndOfInput;
        }
        if (c == '&') {
            c = decodeEntity(c);
            // Set only when a reference decoded to '&', i.e. "&amp;" or an unknown name; only then
            // can "&#39;" or "&nbsp;" appear in the decoded text.
            sawAmpersand |= c == '&';
        }
        append(out, dataLength_, dataLimit, c);
        c = getChar();
    }
    terminate(out, dataLength_);
    if (sawAmpersand) applyTextFixUps();
    return xmlText;
}

// A reference whose own ampersand was escaped ("&amp;#39;") arrives here as
// "&#39;"; apostrophes and no-break spaces are the ones the portal double-escapes.
void xmlStream::applyTextFixUps() {
    // Works in place: each step writes at most one byte and moves i by at least one, so length
    // never passes i. Example: "&amp;#39;s" decodes to "&#39;s" and becomes "'s".
    char* out = data_.get();
    std::string_view input = data();
    std::size_t length = 0;
    for (std::size_t i = 0; i < input.size();) {
        std::string_view rest = input.substr(i);
        if (rest.starts_with("&#39;")) {
            out[length++] = '\'';
            i += 5;
        } else if (rest.starts_with("&nbsp;")) {
            out[length++] = ' ';
            i += 6;
        } else {
            out[length++] = input[i++];
        }
    }
    dataLength_ = length;
    terminate(out, dataLength_);
}

// Reads through getRawChar(), so the bytes of a reference do not move line or column. A name
// longer than 31 bytes leaves its rest in the input. An unknown name gives '&', and its bytes are
// dropped.
int xmlStream::decodeEntity(int c) {
    if (c != '&') return c;
    char name[entityNameLimit + 1];
    std::size_t length = 0;
    while (length < entityNameLimit) {
        int ch = getRawChar();
        if (ch == endOfInput || ch == ';') break;
        name[length++] = static_cast<char>(ch);
    }
    std::string_view reference(name, length);
    if (equalsIgnoreAsciiCase(reference, "amp")) return '&';
    if (equalsIgnoreAsciiCase(reference, "gt")) return '>';
    if (equalsIgnoreAsciiCase(reference, "lt")) return '<';
    if (equalsIgnoreAsciiCase(reference, "quot")) return '"';
    if (equalsIgnoreAsciiCase(reference, "nbsp")) return ' ';
    if (length >= 1 && name[0] == '#') {
        std::string_view number = reference.substr(1);
        if (!number.empty() && (number[0] == 'x' || number[0] == 'X')) return hexReference(number.substr(1));
        // Decimal form: "&#65;" gives readNumber("65") = 65, 'A'.
        return referencedByte(readNumber(number));
    }
    return '&';
}

// The head grows one byte at a time until it equals one of the two openings, compared without
// regard to case. After 259 bytes with no match the call returns xmlUnknownDeclaration, and data
// is left unchanged.
int xmlStream::declaration() {
    static constexpr std::string_view commentHead = "<!--";
    static constexpr std::string_view cdataHead = "<![CDATA[";

    char head[nameCapacity];
    std::size_t headLength = 2;
    head[0] = '<';
    head[1] = '!';
    int code = xmlNothing;
    std::string_view terminator = "]]>";
    for (;;) {
        int c = getChar();
        if (c == endOfInput) break;
        head[headLength++] = static_cast<char>(c);
        std::string_view collected(head, headLength);
        if (equalsIgnoreAsciiCase(collected, commentHead)) {
            code = xmlComment;
            terminator = "-->";
            break;
        }
        if (equalsIgnoreAsciiCase(collected, cdataHead)) {
            code = xmlCData;
            break;
        }
        if (headLength == nameLimit) return xmlUnknownDeclaration;
    }

    char* out = data_.get();
    // On end of input before a match, code stays xmlNothing, and data holds only the head read so
    // far.
    std::memcpy(out, head, headLength);
    dataLength_ = headLength;
    if (code != xmlNothing) {
        std::size_t matched = 0;
        for (;;) {
            int c = getChar();
            if (c == endOfInput) break;
            // The body of a comment or CDATA section also has its references decoded.
            c = decodeEntity(c);
            append(out, dataLength_, dataLimit, c);
            // Naive match: a byte that breaks a partial match is not tried as a new start.
            if (c == terminator[matched]) {
                // Reading stops once the whole terminator is in the buffer; the trim below then
                // cuts it off.
                if (++matched == terminator.size()) break;
            } else {
                matched = 0;
            }
        }
    }
    // The search starts after the head so that a head such as "<!--" followed
    // by "->" is not cut inside itself.
    std::string_view body(out + headLength, dataLength_ - headLength);
    std::size_t at = body.find(terminator);
    // Keeps the text before the first terminator, so data holds the head and the body only.
    if (at != std::string_view::npos) dataLength_ = headLength + at;
    terminate(out, dataLength_);
    return code;
}

xmlFileStream::xmlFileStream(const std::string& path) : buffer_(new char[fileChunkSize]) {
    // An open failure leaves file_ invalid, and readChunk() then reports the end of input at once.
    if (auto opened = platform::openFileForReading(path)) file_ = opened.release();
}

std::string_view xmlFileStream::readChunk() {
    if (!file_.valid()) return {};
    // The buffer is reused on every call, so a chunk stays valid only until the next read.
    const auto got = platform::readUpTo(file_.get(), buffer_.get(), fileChunkSize);
    if (!got) return {};
    return {buffer_.get(), got.value()};
}

}  // namespace vel
