#pragma once
// The "velClientUI" pipe between the client (server) and the interface host
// `velci` (the window, the view and the status icon, connected as the
// session's user). Unlike the request pipes, one connection lives as long as
// the interface host does and carries messages both ways.
//
// Framing is the other pipes': a message id (a GUID string field), then the
// message's raw 32-bit numbers, then its string fields (count N with the NUL,
// then 2*N bytes). Each field is one socket message, so a writer holds its
// connection's write lock for a whole message.
//
// Message table (numbers, then strings; capacities in UTF-16 units):
//
// Ids are {3E6A2C10-5B7D-4F21-9C3A-7D1E0B5A00XX} with XX as listed.
//
//  client -> velci
//   showPage      01             -            page name (260)       show "res://veli.dll/NAME"
//   navigate      02             -            address (2048)        navigate the view there
//   setInnerHtml  03             -            element id (260), html (1048576)
//   setFocus      04             -            element id (260)
//   readValue     05             serial       element id (260)      answered by `value`
//   showWindow    06             -            -                     show, centre, bring to front
//   hideWindow    07             -            -
//   setIcon       08             protecting   tip (128)             status icon and window icon
//   askYesNo      09             serial       caption (260), question (1024); answered by `answer`
//   beep          0A             -            -
//   setValue      0B             -            element id (260), value (1024)   an input field's text
//
//  velci -> client
//   hello         81             version      -                     first message of a connection
//   pageEvent     82             slot, key    element id (260), tag name (260)
//   pageLoaded    83             -            page name (260)
//   navigateError 84             -            address (2048)
//   windowEvent   85             what         -                     1 close box, 2 minimised, 3 icon activated
//   value         86             serial       value (1024)
//   answer        87             serial, yes  -
//
// A message whose id is unknown, that travels the wrong way, or whose fields
// do not fit is malformed: the reader refuses it, the owner logs it and
// nothing else changes (the connection is closed, since its framing can no
// longer be trusted).
#include <cstdint>
#include <string>

#include "foundation/WideString.h"
#include "foundation/slFileObject.h"

namespace vel::ui {

inline constexpr char16_t kPipeClientUI[] = u"velClientUI";
inline constexpr uint32_t kProtocolVersion = 1;

enum class kind : uint32_t {
    // client -> velci
    showPage,
    navigate,
    setInnerHtml,
    setFocus,
    readValue,
    showWindow,
    hideWindow,
    setIcon,
    askYesNo,
    beep,
    setValue,
    // velci -> client
    hello,
    pageEvent,
    pageLoaded,
    navigateError,
    windowEvent,
    value,
    answer,
};

// Which end a message travels to.
enum class direction { toHost, toClient };
direction directionOf(kind k);

// windowEvent's number.
inline constexpr uint32_t kWindowClose = 1;
inline constexpr uint32_t kWindowMinimised = 2;
inline constexpr uint32_t kWindowIconActivated = 3;

// pageEvent's slot: the event handler's operation that receives it.
inline constexpr uint32_t kSlotClick = 0;
inline constexpr uint32_t kSlotDoubleClick = 1;
inline constexpr uint32_t kSlotMouseOver = 2;
inline constexpr uint32_t kSlotMouseOut = 3;
inline constexpr uint32_t kSlotSelectStart = 4;
inline constexpr uint32_t kSlotKeyDown = 5;
inline constexpr uint32_t kSlotDocumentEvent = 6;

inline constexpr size_t kNameCapacity = 260;
inline constexpr size_t kAddressCapacity = 2048;
inline constexpr size_t kHtmlCapacity = 1048576;
inline constexpr size_t kTipCapacity = 128;
inline constexpr size_t kTextCapacity = 1024;

struct uiMessage {
    kind what = kind::hello;
    uint32_t number = 0;
    uint32_t number2 = 0;
    wstr text;
    wstr text2;

    bool operator==(const uiMessage&) const = default;
};

// Writes one message; false when a text does not fit its field or the peer is gone.
bool writeUiMessage(slFileObject& out, const uiMessage& message);

enum class readResult { ok, closed, malformed };
// Reads one message travelling towards `to`. `closed` when the peer ended
// the connection (or a read failed before anything of a message arrived).
readResult readUiMessage(slFileObject& in, direction to, uiMessage& message);

// The message's name in the table, for log lines.
const char* kindName(kind k);

}  // namespace vel::ui
