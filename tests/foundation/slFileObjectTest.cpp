/*
 * Tests the message-medium framing of slFileObject over a connected sequenced-packet socket pair.
 * A string field travels as a 32-bit count of UTF-16 units, terminating NUL included, followed by
 * the text as a separate message. A read whose size differs from the waiting message fails without
 * consuming it. Each test gets a fresh writer and reader from the Pair fixture. The
 * standardRequest tests layer writeStandardRequest, readMessageId and readRequestFields on that
 * framing and check how overlong fields and redirect targets come out.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/pipeMessages.h"
#include "foundation/slFileObject.h"
#include "foundation/standardRequest.h"
#include "platform/SeqPacketSocket.h"

using namespace vel;

namespace {

// Both ends of one socket pair; release() hands each descriptor to its slFileObject, so the
// sockets close when the Pair goes out of scope.
struct Pair {
    slFileObject writer;
    slFileObject reader;
    Pair() {
        auto sockets = platform::SeqPacketSocket::pair();
        writer.attach(sockets.value().first.release(), slFileObject::Medium::message);
        reader.attach(sockets.value().second.release(), slFileObject::Medium::message);
        // Only the reader waits for data; one second keeps a test whose expected message never
        // arrives from blocking.
        reader.setReadTimeout(1000);
    }
};

}  // namespace

TEST(StringField, EmptyTextTravelsAsOneNul) {
    Pair p;
    // Capacity is counted in UTF-16 units; even empty text is sent as count 1 plus a single NUL
    // unit.
    ASSERT_TRUE(p.writer.writeString(u"", 20));
    uint32_t n = 0;
    ASSERT_TRUE(p.reader.readRaw32(n));
    EXPECT_EQ(n, 1u);
    char16_t nul = u'x';
    // The NUL arrives as its own 2-byte message; presetting 'x' proves the read overwrote it.
    ASSERT_TRUE(p.reader.read(&nul, 2));
    EXPECT_EQ(nul, u'\0');
}

TEST(StringField, RoundTripsUpToCapacityLessOne) {
    Pair p;
    // 19 units plus the NUL make 20, exactly the capacity, so this is the longest text that fits;
    // the non-ASCII unit checks wide units survive.
    const wstr text(19, u'\u00e9');
    ASSERT_TRUE(p.writer.writeString(text, 20));
    wstr got;
    ASSERT_TRUE(p.reader.readString(got, 20));
    EXPECT_EQ(got, text);
}

TEST(StringField, TextReachingCapacityIsNotSentAndNextFieldTakesItsPlace) {
    Pair p;
    // 20 units plus the NUL make 21 > 20, so nothing is sent and the reader's first field is
    // "next".
    EXPECT_FALSE(p.writer.writeString(wstr(20, u'a'), 20));
    ASSERT_TRUE(p.writer.writeString(u"next", 20));
    wstr got;
    ASSERT_TRUE(p.reader.readString(got, 20));
    EXPECT_EQ(got, u"next");
}

TEST(StringField, RawIntegerReaderGetsTheCount) {
    Pair p;
    ASSERT_TRUE(p.writer.writeString(u"abc", 20));
    uint32_t value = 0;
    ASSERT_TRUE(p.reader.readRaw32(value));
    // "abc" is three units plus the NUL, giving count 4.
    EXPECT_EQ(value, 4u);
}

TEST(StringField, FieldLongerThanReaderCapacityFailsAndLeavesTextUnread) {
    Pair p;
    ASSERT_TRUE(p.writer.writeString(u"a longer text", 260));
    wstr got;
    // The count 14 exceeds capacity 5, so readString fails having taken only the count message.
    EXPECT_FALSE(p.reader.readString(got, 5));
    // The text message is still waiting: a read of its exact size gets it.
    std::vector<char16_t> text(14);
    // 14 units of 2 bytes each: the 13 characters of "a longer text" and the NUL.
    EXPECT_TRUE(p.reader.read(text.data(), 28));
}

TEST(MessageRead, SizeOtherThanTheWaitingMessageFailsWithoutConsuming) {
    Pair p;
    ASSERT_TRUE(p.writer.writeRaw32(7));
    char buffer[8];
    // An 8-byte read of the 4-byte message fails and leaves it queued, which the readRaw32 below
    // shows.
    EXPECT_FALSE(p.reader.read(buffer, 8));
    uint32_t value = 0;
    ASSERT_TRUE(p.reader.readRaw32(value));
    EXPECT_EQ(value, 7u);
}

TEST(MessageRead, PeerCloseSetsAtEndAndLaterReadsFailAtOnce) {
    Pair p;
    p.writer.close();
    uint32_t value;
    EXPECT_FALSE(p.reader.readRaw32(value));
    EXPECT_TRUE(p.reader.atEnd());
    // Once atEnd is set, a further read fails without waiting for the timeout.
    EXPECT_FALSE(p.reader.readRaw32(value));
}

TEST(MessageRead, SilentPeerTimesOut) {
    Pair p;
    p.reader.setReadTimeout(50);
    uint32_t value;
    EXPECT_FALSE(p.reader.readRaw32(value));
    // A timeout fails the read but leaves atEnd false, which tells a silent peer apart from a
    // closed one.
    EXPECT_FALSE(p.reader.atEnd());
}

TEST(StandardRequest, RoundTripsAndLeavesOutOverlongFields) {
    struct Case {
        const char* name;
        standardRequest sent;
        standardRequest expected;
        bool readable;
    };
    // 260 units plus the NUL exceed the capacity for D, yet the write below is still expected to
    // succeed.
    const wstr longD(260, u'd');
    const Case cases[] = {
        {"all fields",
         {msg::kWebsiteCheck, u"", u"", u"example.org", u"/usr/bin/browser", 42},
         {msg::kWebsiteCheck, u"", u"", u"example.org", u"/usr/bin/browser", 42},
         true},
        // D does not fit: the reader takes E's 4 bytes for D's count and fails.
        {"overlong D", {msg::kWebsiteCheck, u"", u"", u"example.org", longD, 42}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        ASSERT_TRUE(writeStandardRequest(p.writer, c.sent));
        standardRequest got;
        ASSERT_TRUE(readMessageId(p.reader, got.messageId));
        EXPECT_TRUE(msg::isMessage(got.messageId, msg::kWebsiteCheck));
        // Bounds the wait wherever the reader expects a field that does not come, as in the
        // overlong case.
        p.reader.setReadTimeout(50);
        const bool readable = readRequestFields(p.reader, got);
        EXPECT_EQ(readable, c.readable);
        if (c.readable) {
            EXPECT_EQ(got.a, c.expected.a);
            EXPECT_EQ(got.c, c.expected.c);
            EXPECT_EQ(got.d, c.expected.d);
            EXPECT_EQ(got.e, c.expected.e);
        }
    }
}

TEST(StandardRequest, IdsCompareWithoutRegardToCase) {
    // The id's letters compare without regard to case; the second text differs in its last digit
    // and must not match.
    EXPECT_TRUE(msg::isMessage(u"{12bb5114-baa9-45C8-ad99-0c73a9445595}", msg::kWebsiteCheck));
    EXPECT_FALSE(msg::isMessage(u"{12bb5114-baa9-45C8-ad99-0c73a9445596}", msg::kWebsiteCheck));
}

TEST(StandardRequest, RedirectTargetOverCapacityReadsAsEmpty) {
    Pair p;
    ASSERT_TRUE(writeRedirectReply(p.writer, wstr(260, u't')));
    p.writer.close();
    EXPECT_EQ(readReply(p.reader, msg::kPeerReplyCapacity), msg::kRedirect);
    // The redirect id reads back whole while the over-capacity target reads back as empty text.
    EXPECT_EQ(readReply(p.reader, msg::kRedirectTargetCapacity), u"");
}
