/*
 * Pins down xmlStream token by token, including its lenient and lossy cases. After each nextToken
 * call it records the code returned and the tagName, lastElement and data buffers. tokenCases
 * pairs documents with their expected steps, and tokenSequences feeds each document whole and
 * again in 1-byte and 3-byte chunks, so a result that depends on where a chunk ends would show.
 * Further tests cover the attribute and empty-element flags, line and column counting, sticky end
 * of input, reset, a stream with no source, and a file source with a large body.
 */
#include "foundation/xmlStream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace vel {
namespace {

// One token: its code and the three buffers right after the call.
struct step {
    // The raw integer from nextToken; expected steps compare plain numbers.
    int code;
    std::string tag;
    std::string last;
    std::string data;
    // The defaulted comparison checks all four fields, so a vector EXPECT_EQ also catches buffers
    // that carry stale values.
    bool operator==(const step&) const = default;
};

// Data over 80 bytes prints as its first 80 plus the total size, keeping failures for the 65535-
// and 70000-byte cases readable.
std::ostream& operator<<(std::ostream& out, const step& s) {
    return out << "{" << s.code << ", tag=\"" << s.tag << "\", last=\"" << s.last << "\", data=\""
               << (s.data.size() > 80 ? s.data.substr(0, 80) + "...(" + std::to_string(s.data.size()) + ")" : s.data)
               << "\"}";
}

std::vector<step> tokens(xmlStream& stream) {
    std::vector<step> out;
    // At most 1000 calls, so a stream that never reaches end of input ends the loop and fails the
    // comparison instead of hanging.
    for (int guard = 0; guard < 1000; ++guard) {
        int code = stream.nextToken();
        out.push_back(
            {code, std::string(stream.tagName()), std::string(stream.lastElement()), std::string(stream.data())});
        if (code == xmlEndOfInput) break;
    }
    return out;
}

struct tokenCase {
    const char* title;
    std::string document;
    std::vector<step> expected;
};

// 300 exceeds the 259-byte cut for names, and 70000 exceeds the 65535-byte cut for values and
// texts.
const std::string longName(300, 'n');
const std::string longValue(70000, 'v');

// Each expected sequence ends with the final step and its leftover buffers. For example, "<a/>"
// gives code 2 with tag "a", then code 4. "<a />" gives code 2, then code 3 with tag ">", so the
// blank before the slash changes how the close is read.
std::vector<tokenCase> tokenCases() {
    return {
        {"element with a single-quoted attribute and text",
         "<item name='value'>text</item>",
         {{2, "item", "item", ""},
          {5, "name", "item", "value"},
          {4, "name", "item", "value"},
          {9, "name", "item", "text"},
          {3, "item", "item", "text"},
          {99, "item", "item", "text"}}},
        {"empty element with the slash right after the name",
         "<a/>",
         {{2, "a", "a", ""}, {4, "a", "a", ""}, {99, "a", "a", ""}}},
        {"empty element with a blank before the slash",
         "<a />",
         {{2, "a", "a", ""}, {3, ">", "a", ""}, {99, ">", "a", ""}}},
        {"XML declaration",
         "<?xml version=\"1.0\"?>\n<r>",
         {{1, "<?xml version=\"1.0\"?>", "<?xml version=\"1.0\"?>", ""}, {2, "r", "r", ""}, {99, "r", "r", ""}}},
        {"a question mark inside an instruction does not end it",
         "<?a ? > b?>",
         {{1, "<?a ? > b?>", "<?a ? > b?>", ""}, {99, "<?a ? > b?>", "<?a ? > b?>", ""}}},
        {"references to '<' and '>' around a letter",
         "<t>&lt;b&gt;</t>",
         {{2, "t", "t", ""}, {9, "t", "t", "<b>"}, {3, "t", "t", "<b>"}, {99, "t", "t", "<b>"}}},
        {"reference names match in any case",
         "<t>&AMP;&Quot;&NBSP;x</t>",
         {{2, "t", "t", ""}, {9, "t", "t", "&\" x"}, {3, "t", "t", "&\" x"}, {99, "t", "t", "&\" x"}}},
        {"an unknown reference gives '&' and drops its name",
         "<t>a&bogus;b</t>",
         {{2, "t", "t", ""}, {9, "t", "t", "a&b"}, {3, "t", "t", "a&b"}, {99, "t", "t", "a&b"}}},
        {"decimal and hexadecimal character references",
         "<t>&#65;&#x42;&#X63;&#xZZ;&#300;&#0;&#-3;</t>",
         {{2, "t", "t", ""}, {9, "t", "t", "ABc????"}, {3, "t", "t", "ABc????"}, {99, "t", "t", "ABc????"}}},
        {"doubly escaped apostrophe and no-break space are fixed up in text",
         "<t>it&amp;#39;s&amp;nbsp;ok</t>",
         {{2, "t", "t", ""}, {9, "t", "t", "it's ok"}, {3, "t", "t", "it's ok"}, {99, "t", "t", "it's ok"}}},
        {"attribute values are decoded but get no fix-ups",
         "<a v=\"1&quot;2&amp;#39;\">",
         {{2, "a", "a", ""}, {5, "v", "a", "1\"2&#39;"}, {4, "v", "a", "1\"2&#39;"}, {99, "v", "a", "1\"2&#39;"}}},
        {"blanks around '=' give an empty value and a stray quote",
         "<e a = 'v'/>",
         {{2, "e", "e", ""},
          {5, "a", "e", ""},
          {0, "a", "e", ""},
          {5, "v", "e", ""},
          {3, ">", "e", ""},
          {99, ">", "e", ""}}},
        {"either quote ends a value; a name without '=' keeps the old data",
         "<a v=\"it's\">",
         {{2, "a", "a", ""}, {5, "v", "a", "it"}, {5, "s", "a", "it"}, {4, "s", "a", "it"}, {99, "s", "a", "it"}}},
        {"a value without quotes is empty and its first byte is lost",
         "<a v=x w='y'>",
         {{2, "a", "a", ""}, {5, "v", "a", ""}, {5, "w", "a", "y"}, {4, "w", "a", "y"}, {99, "w", "a", "y"}}},
        {"text followed by a nested start tag",
         "<a>text<b>x</b></a>",
         {{2, "a", "a", ""},
          {9, "a", "a", "text"},
          {9, "a", "a", "b>x"},
          {3, "b", "a", "b>x"},
          {3, "a", "a", "b>x"},
          {99, "a", "a", "b>x"}}},
        {"a document ending in text returns the end, not the text", "<a>tail", {{2, "a", "a", ""}, {99, "a", "a", ""}}},
        {"comment", "<!-- note -->", {{10, "", "", "<!-- note "}, {99, "", "", "<!-- note "}}},
        {"comment bodies are entity-decoded", "<!-- &lt;x -->", {{10, "", "", "<!-- <x "}, {99, "", "", "<!-- <x "}}},
        {"a bare '&' in a comment swallows the terminator",
         "<!-- & --><a>",
         {{10, "", "", "<!-- &"}, {99, "", "", "<!-- &"}}},
        {"naive terminator: three dashes do not end a comment",
         "<!-- a --->b --><c>",
         {{10, "", "", "<!-- a -"}, {2, "c", "c", "<!-- a -"}, {99, "c", "c", "<!-- a -"}}},
        {"CDATA section, head compared without case",
         "<![cdata[x<y]]>",
         {{11, "", "", "<![cdata[x<y"}, {99, "", "", "<![cdata[x<y"}}},
        {"'<!' cut off by the end of input", "<!-", {{0, "", "", "<!-"}, {99, "", "", "<!-"}}},
        {"comment cut off by the end of input is delivered as read",
         "<!-- open",
         {{10, "", "", "<!-- open"}, {99, "", "", "<!-- open"}}},
        {"a declaration that is neither comment nor CDATA reads 259 bytes",
         "<!DOCTYPE" + std::string(300, 'x') + "</a>",
         {{999, "", "", ""},
          {9, "", "", std::string(50, 'x')},
          {3, "a", "", std::string(50, 'x')},
          {99, "a", "", std::string(50, 'x')}}},
        {"a bracket drops everything up to '>'",
         "]]junk> <a>",
         {{12, "", "", ""}, {2, "a", "a", ""}, {99, "a", "a", ""}}},
        {"a byte that starts no token", " #(x", {{0, "", "", ""}, {0, "", "", ""}, {99, "", "", ""}}},
        {"whitespace, NUL included, is skipped between tokens",
         std::string("\t\r\n\v\0 <a>", 9),
         {{2, "a", "a", ""}, {99, "a", "a", ""}}},
        {"a byte 0xFF is ordinary text, not the end",
         "<t>a\xff"
         "b</t>",
         {{2, "t", "t", ""},
          {9, "t", "t",
           "a\xff"
           "b"},
          {3, "t", "t",
           "a\xff"
           "b"},
          {99, "t", "t",
           "a\xff"
           "b"}}},
        {"end of input inside names, values and references",
         "<a v=\"abc&am",
         {{2, "a", "a", ""}, {5, "v", "a", "abc&"}, {99, "v", "a", "abc&"}}},
        {"end of input after an attribute name", "<a v", {{2, "a", "a", ""}, {99, "v", "a", ""}}},
        {"end of input inside an instruction", "<?xml", {{99, "<?xml", "", ""}}},
        {"end of input inside an end tag", "</ab", {{99, "ab", "", ""}}},
        {"end of input right after '<'", "<", {{99, "", "", ""}}},
        {"a reference name stops after 31 bytes",
         "<t>&" + std::string(40, 'q') + ";</t>",
         {{2, "t", "t", ""},
          {9, "t", "t", "&" + std::string(9, 'q') + ";"},
          {3, "t", "t", "&" + std::string(9, 'q') + ";"},
          {99, "t", "t", "&" + std::string(9, 'q') + ";"}}},
        {"names are cut to 259 bytes",
         "<" + longName + " " + longName + "='v'></" + longName + ">",
         {{2, longName.substr(0, 259), longName.substr(0, 259), ""},
          {5, longName.substr(0, 259), longName.substr(0, 259), "v"},
          {4, longName.substr(0, 259), longName.substr(0, 259), "v"},
          {3, longName.substr(0, 259), longName.substr(0, 259), "v"},
          {99, longName.substr(0, 259), longName.substr(0, 259), "v"}}},
        {"instructions are cut to 259 bytes and read to their end",
         "<?" + longName + "?><a>",
         {{1, "<?" + longName.substr(0, 257), "<?" + longName.substr(0, 257), ""},
          {2, "a", "a", ""},
          {99, "a", "a", ""}}},
        {"values and texts are cut to 65535 bytes and read to their end",
         "<a v='" + longValue + "'>" + longValue + "</a>",
         {{2, "a", "a", ""},
          {5, "v", "a", longValue.substr(0, 65535)},
          {4, "v", "a", longValue.substr(0, 65535)},
          {9, "v", "a", longValue.substr(0, 65535)},
          {3, "a", "a", longValue.substr(0, 65535)},
          {99, "a", "a", longValue.substr(0, 65535)}}},
    };
}

TEST(xmlStream, tokenSequences) {
    for (const tokenCase& c : tokenCases()) {
        SCOPED_TRACE(c.title);
        xmlMemoryStream whole(c.document);
        EXPECT_EQ(tokens(whole), c.expected);
        // Chunk sizes 1 and 3 split names, references and terminators at every point; all three
        // feeds must give identical steps.
        for (std::size_t chunk : {1, 3}) {
            vel::xmlMemoryStream pieces(c.document, chunk);
            EXPECT_EQ(tokens(pieces), c.expected) << "chunks of " << chunk;
        }
    }
}

TEST(xmlStream, flagsForAttributesAndEmptyElements) {
    // In "<b x>", x has no value and the byte after it is lost. In "<c y='1' z>", z has no value
    // and data still holds "1" from y.
    xmlMemoryStream stream("<a/><b x></b><c y='1' z>");
    EXPECT_EQ(stream.nextToken(), xmlStartTag);
    EXPECT_TRUE(stream.insideTag());
    EXPECT_EQ(stream.nextToken(), xmlTagClose);
    EXPECT_TRUE(stream.closedEmptyElement());
    EXPECT_FALSE(stream.insideTag());

    EXPECT_EQ(stream.nextToken(), xmlStartTag);
    EXPECT_EQ(stream.nextToken(), xmlAttribute);
    EXPECT_FALSE(stream.attributeHasValue());
    EXPECT_EQ(stream.nextToken(), xmlEndTag);  // '>' after "x" was the lost byte

    EXPECT_EQ(stream.nextToken(), xmlStartTag);
    EXPECT_EQ(stream.nextToken(), xmlAttribute);
    EXPECT_TRUE(stream.attributeHasValue());
    EXPECT_EQ(stream.nextToken(), xmlAttribute);
    EXPECT_FALSE(stream.attributeHasValue());
    EXPECT_EQ(stream.data(), "1");
    EXPECT_EQ(stream.nextToken(), xmlEndOfInput);
}

TEST(xmlStream, closedEmptyElementOnlyForTheSlashAfterTheName) {
    xmlMemoryStream stream("<a x='1'></a><b>");
    EXPECT_EQ(stream.nextToken(), xmlStartTag);
    EXPECT_EQ(stream.nextToken(), xmlAttribute);
    EXPECT_EQ(stream.nextToken(), xmlTagClose);
    // A tag closed after an attribute does not count as an empty element, and a later start tag
    // does not set the flag either.
    EXPECT_FALSE(stream.closedEmptyElement());
    EXPECT_EQ(stream.nextToken(), xmlEndTag);
    EXPECT_EQ(stream.nextToken(), xmlStartTag);
    EXPECT_FALSE(stream.closedEmptyElement());
}

TEST(xmlStream, countsLinesReadThroughTokensButNotInsideReferences) {
    xmlMemoryStream stream("<a>\n<b\nx='1'>&a\nb;\n</b>");
    while (stream.nextToken() != xmlEndOfInput) {
    }
    // The newline inside "&a\nb;" is read raw and not counted.
    EXPECT_EQ(stream.line(), 3u);
    EXPECT_EQ(stream.column(), 4u);
}

TEST(xmlStream, endOfInputIsStickyEvenIfTheSourceWouldGoOn) {
    class restartingSource : public xmlStream {
    protected:
        // Call 0 returns "<a>", call 1 returns empty, and later calls "<a>" again; once the empty
        // chunk is seen, the stream must not read further.
        std::string_view readChunk() override { return calls_++ == 1 ? std::string_view() : "<a>"; }

    private:
        int calls_ = 0;
    } stream;
    EXPECT_EQ(stream.nextToken(), xmlStartTag);
    EXPECT_EQ(stream.nextToken(), xmlEndOfInput);
    EXPECT_EQ(stream.nextToken(), xmlEndOfInput);
}

TEST(xmlStream, resetEmptiesTheBuffers) {
    xmlMemoryStream stream("<a v='x'>");
    stream.nextToken();
    stream.nextToken();
    // After a start tag and an attribute, reset must clear all three buffers and the inside-tag
    // flag.
    stream.reset();
    EXPECT_EQ(stream.tagName(), "");
    EXPECT_EQ(stream.lastElement(), "");
    EXPECT_EQ(stream.data(), "");
    EXPECT_FALSE(stream.insideTag());
}

TEST(xmlStream, baseStreamWithoutSourceIsEmpty) {
    // A plain xmlStream with no readChunk override gives end of input on its first call.
    xmlStream stream;
    EXPECT_EQ(stream.nextToken(), xmlEndOfInput);
}

TEST(xmlStream, fileSource) {
    test::TempDir dir;
    std::string path = dir / "items.xml";
    // The 200000 blanks put the second element far into the file, so both names must be found
    // across however many reads the file takes.
    std::string body = "<site SiteUrl='a.org'/>" + std::string(200000, ' ') + "<app exe='b'/>";
    std::ofstream(path, std::ios::binary) << body;

    xmlFileStream stream(path);
    ASSERT_TRUE(stream.isOpen());
    std::vector<std::string> names;
    for (int code; (code = stream.nextToken()) != xmlEndOfInput;)
        if (code == xmlStartTag) names.emplace_back(stream.tagName());
    EXPECT_EQ(names, (std::vector<std::string>{"site", "app"}));

    // A file that does not exist reports not open, and its first token is end of input.
    xmlFileStream missing(dir / "none.xml");
    EXPECT_FALSE(missing.isOpen());
    EXPECT_EQ(missing.nextToken(), xmlEndOfInput);
}

}  // namespace
}  // namespace vel
