#pragma once
// A small, lenient pull tokenizer for the XML the portal returns. It knows no
// namespaces, no document types and no nesting rules: each nextToken() call
// returns one token code and leaves the token's text in fixed buffers, and the
// readers check element and attribute names themselves.
//
// The tokenizer does no I/O. Bytes come from readChunk(), which a derived
// class supplies: a memory buffer, a file, or the body of an HTTP response read
// as it arrives. Taking a chunk at a time (rather than a virtual call per byte)
// keeps the per-byte cost to an inline buffer read.
//
// Every input is bounded: names and processing instructions are cut to 259
// bytes, texts, values, comments and CDATA to 65535 bytes, reference names to
// 31 bytes; the rest of an over-long construct is read and dropped. Every loop
// ends at the end of input, and the end is sticky: once readChunk() reports
// it, it is not asked again. A byte 0xFF is an ordinary byte, not an end mark.
//
// Character references: "&#65;" (decimal) and "&#x41;" (hexadecimal) give
// their byte; a code that names no 8-bit character (0, negative, above 255, or
// not a number) gives '?', as narrowing to 8 bits does elsewhere.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/FileDescriptor.h"

namespace vel {

// Token codes of nextToken(). The values are those the readers switch on.
enum xmlToken : int {
    xmlNothing = 0,                // a byte that starts no token, or "<!" cut off by the end
    xmlProcessingInstruction = 1,  // tagName = lastElement = "<?...?>"
    xmlStartTag = 2,               // tagName = lastElement = element name
    xmlEndTag = 3,                 // tagName = element name, or ">" for " />"
    xmlTagClose = 4,               // the '>' that closes a start tag
    xmlAttribute = 5,              // tagName = attribute name; data = value when '=' followed
    xmlText = 9,                   // data = decoded text
    xmlComment = 10,               // data = "<!--" and the comment text
    xmlCData = 11,                 // data = "<![CDATA[" and the section text
    xmlBracket = 12,               // a ']' and everything up to the next '>'
    xmlEndOfInput = 99,
    xmlUnknownDeclaration = 999,  // "<!" starting neither a comment nor a CDATA section
};

class xmlStream {
public:
    static constexpr std::size_t nameCapacity = 260;    // 259 bytes and a NUL
    static constexpr std::size_t dataCapacity = 65536;  // 65535 bytes and a NUL
    static constexpr int endOfInput = -1;

    xmlStream();
    virtual ~xmlStream();
    xmlStream(const xmlStream&) = delete;
    xmlStream& operator=(const xmlStream&) = delete;

    // Empties the three buffers. The source position and line count stay.
    void reset();

    int nextToken();

    // The buffers read as C strings would: up to their first NUL byte.
    std::string_view tagName() const { return view(tagName_.get(), tagLength_); }
    std::string_view lastElement() const { return view(lastElement_.get(), lastLength_); }
    std::string_view data() const { return view(data_.get(), dataLength_); }

    bool insideTag() const { return insideTag_; }
    // After an attribute token: whether '=' followed its name. Without it the
    // data buffer still holds the previous token's text, which is not this
    // attribute's value.
    bool attributeHasValue() const { return attributeHasValue_; }
    // After a tag-close token: whether the start tag was written "<name/>",
    // so that the element is already complete.
    bool closedEmptyElement() const { return closedEmpty_; }

    std::uint32_t line() const { return line_; }
    std::uint32_t column() const { return column_; }

protected:
    // The next run of input bytes, empty at the end of input. The bytes must
    // stay valid until the next call. The base class has no source.
    virtual std::string_view readChunk() { return {}; }

    // Next byte (0-255) or endOfInput.
    int getRawChar() {
        if (next_ != end_) return static_cast<unsigned char>(*next_++);
        return refill();
    }
    // getRawChar, counting lines and columns.
    int getChar() {
        int c = getRawChar();
        if (c == '\n') {
            ++line_;
            column_ = 0;
        } else if (c != endOfInput) {
            ++column_;
        }
        return c;
    }

private:
    static std::string_view view(const char* buffer, std::size_t length);

    int refill();
    int decodeEntity(int c);
    int processingInstruction();
    int startTag(int c);
    int endTag();
    int attribute(int c);
    int text(int c);
    int declaration();
    void applyTextFixUps();

    std::unique_ptr<char[]> tagName_;
    std::unique_ptr<char[]> lastElement_;
    std::unique_ptr<char[]> data_;
    std::size_t tagLength_ = 0;
    std::size_t lastLength_ = 0;
    std::size_t dataLength_ = 0;

    const char* next_ = nullptr;
    const char* end_ = nullptr;
    bool ended_ = false;

    bool insideTag_ = false;
    bool attributeHasValue_ = false;
    bool slashAfterName_ = false;
    bool closedEmpty_ = false;
    std::uint32_t line_ = 0;
    std::uint32_t column_ = 0;
};

// Element and attribute names that the readers compare without regard to case
// are ASCII; bytes above 127 compare as they are.
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b);

// Walks the rest of an item whose start tag the caller has just read, handing
// every token that belongs to the item itself (its attributes and its text) to
// onToken(code), up to the item's end: an end tag, the " />" form, or the '>'
// of "<name/>". Items do not nest: the first end event ends the item, and the
// attributes and text of a nested element are not the item's and are skipped,
// so a malformed item cannot swallow or overwrite the items after it. Returns
// false when the input ends before the item does.
template <class OnToken>
bool readItemTokens(xmlStream& stream, OnToken&& onToken) {
    bool nested = false;
    for (;;) {
        int code = stream.nextToken();
        switch (code) {
        case xmlEndOfInput:
            return false;
        case xmlEndTag:
            return true;
        case xmlTagClose:
            if (stream.closedEmptyElement()) return true;
            break;
        case xmlStartTag:
            nested = true;
            break;
        case xmlAttribute:
        case xmlText:
            if (!nested) onToken(code);
            break;
        default:
            break;
        }
    }
}

// Reads from bytes the caller keeps alive for the stream's lifetime, whole or
// in pieces of `piece` bytes, as a network body arrives (tests read every
// construct across piece boundaries that way).
class xmlMemoryStream : public xmlStream {
public:
    explicit xmlMemoryStream(std::string_view bytes, std::size_t piece = std::string_view::npos)
        : bytes_(bytes), piece_(piece == 0 ? 1 : piece) {}

protected:
    std::string_view readChunk() override {
        std::string_view chunk = bytes_.substr(0, piece_);
        bytes_.remove_prefix(chunk.size());
        return chunk;
    }

private:
    std::string_view bytes_;
    std::size_t piece_;
};

// Reads a file through the platform's file functions; a file that cannot be
// opened reads as empty input, and a read error ends the input there.
class xmlFileStream : public xmlStream {
public:
    explicit xmlFileStream(const std::string& path);
    bool isOpen() const { return file_.valid(); }

protected:
    std::string_view readChunk() override;

private:
    platform::FileDescriptor file_;
    std::unique_ptr<char[]> buffer_;
};

}  // namespace vel
