// The "velClientUI" framing: every message of the table travels and reads
// back whole; the wrong way, an unknown id or an oversized field is refused.
#include <gtest/gtest.h>

#include "foundation/uiMessage.h"
#include "platform/SeqPacketSocket.h"

namespace vel {
namespace {

using ui::kind;
using ui::uiMessage;

struct socketPair {
    socketPair() {
        auto pair = platform::SeqPacketSocket::pair();
        writer.attach(pair.value().first.release(), slFileObject::Medium::message);
        reader.attach(pair.value().second.release(), slFileObject::Medium::message);
        reader.setReadTimeout(200);
    }
    slFileObject writer;
    slFileObject reader;
};

TEST(UiMessageTest, EveryMessageReadsBackWhole) {
    const uiMessage rows[] = {
        {kind::showPage, 0, 0, u"challenge.htm", {}},
        {kind::navigate, 0, 0, u"res://veli.dll/splash.htm", {}},
        {kind::setInnerHtml, 0, 0, u"logTextContainer", wstr(100000, u'x')},
        {kind::setFocus, 0, 0, u"password", {}},
        {kind::readValue, 9, 0, u"password", {}},
        {kind::showWindow, 0, 0, {}, {}},
        {kind::hideWindow, 0, 0, {}, {}},
        {kind::setIcon, 1, 0, wstr(127, u't'), {}},
        {kind::askYesNo, 3, 0, u"Grace Period Warning.", u"Cancel Temporary Access Time?"},
        {kind::beep, 0, 0, {}, {}},
        {kind::setValue, 0, 0, u"password", u""},
        {kind::hello, 1, 0, {}, {}},
        {kind::pageEvent, 5, 13, u"password", u"INPUT"},
        {kind::pageLoaded, 0, 0, u"splash.htm", {}},
        {kind::navigateError, 0, 0, u"res://veli.dll/x.htm", {}},
        {kind::windowEvent, 2, 0, {}, {}},
        {kind::value, 9, 0, u"p\u00e4ss word", {}},
        {kind::answer, 3, 1, {}, {}},
    };
    socketPair pipe;
    for (const uiMessage& m : rows) {
        SCOPED_TRACE(ui::kindName(m.what));
        ASSERT_TRUE(ui::writeUiMessage(pipe.writer, m));
        uiMessage back;
        ASSERT_EQ(ui::readUiMessage(pipe.reader, ui::directionOf(m.what), back), ui::readResult::ok);
        EXPECT_EQ(back, m);
    }
}

TEST(UiMessageTest, RefusedMessages) {
    {
        // A message travelling the wrong way.
        socketPair pipe;
        ASSERT_TRUE(ui::writeUiMessage(pipe.writer, {kind::showWindow, 0, 0, {}, {}}));
        uiMessage m;
        EXPECT_EQ(ui::readUiMessage(pipe.reader, ui::direction::toClient, m), ui::readResult::malformed);
    }
    {
        // An unknown id.
        socketPair pipe;
        ASSERT_TRUE(pipe.writer.writeString(u"{00000000-0000-0000-0000-000000000000}", 39));
        uiMessage m;
        EXPECT_EQ(ui::readUiMessage(pipe.reader, ui::direction::toHost, m), ui::readResult::malformed);
    }
    {
        // A field longer than its capacity is not written at all, so the
        // peer never reads half a message.
        socketPair pipe;
        EXPECT_FALSE(ui::writeUiMessage(pipe.writer, {kind::setIcon, 1, 0, wstr(128, u't'), {}}));
        pipe.writer.close();
        uiMessage m;
        EXPECT_EQ(ui::readUiMessage(pipe.reader, ui::direction::toHost, m), ui::readResult::closed);
    }
    {
        // A message cut short by its sender.
        socketPair pipe;
        ASSERT_TRUE(pipe.writer.writeString(u"{3E6A2C10-5B7D-4F21-9C3A-7D1E0B5A0082}", 39));
        ASSERT_TRUE(pipe.writer.writeRaw32(1));
        pipe.writer.close();
        uiMessage m;
        EXPECT_EQ(ui::readUiMessage(pipe.reader, ui::direction::toClient, m), ui::readResult::malformed);
    }
}

}  // namespace
}  // namespace vel
