#pragma once
// The one table of pipe names, message ids, replies and field capacities
// shared by the client, the service and the browser helper. Ids are GUID
// strings compared without regard to case (isMessage).
#include <cstddef>

#include "foundation/WideString.h"

namespace vel::msg {

// Pipes.
inline constexpr char16_t kPipeClientIE[] = u"velClientIE";
inline constexpr char16_t kPipeClient[] = u"velClient";
inline constexpr char16_t kPipeClientApps[] = u"velClientAPPS";
inline constexpr char16_t kPipeService[] = u"velServicePipe";
// Held while the client runs: the service and the browser helper test it
// before they ask the client anything.
inline constexpr char kClientMutexName[] = "Global\\VELCLIENT:479ED71B-20C8-4508-9870-DC843C6E2820";
// Suffixes of the servers' completion-event names.
inline constexpr char16_t kClientEventSuffix[] = u"securityClient";
inline constexpr char16_t kServiceEventSuffix[] = u"slPipeServerObject";

// Requests to the client pipes.
inline constexpr char16_t kWebsiteCheck[] = u"{12BB5114-BAA9-45c8-AD99-0C73A9445595}";
inline constexpr char16_t kWebsiteCheck2[] = u"{B27350D8-9826-11DC-A1D4-81BF56D89593}";
inline constexpr char16_t kCardCheck[] = u"{50D22A8E-DF71-46b8-80D3-689C819AECB7}";
inline constexpr char16_t kApplicationCheck[] = u"{91253587-4672-455a-8867-7039FD27283E}";
inline constexpr char16_t kApplicationCheck2[] = u"{B1536EB8-9821-11DC-BB5C-22AA56D89593}";
inline constexpr char16_t kBrowserStartCheck[] = u"{9AA067A1-1CEC-40b9-BC41-7CEE06DA0984}";
inline constexpr char16_t kUnloadCheck[] = u"{900C3AC9-9060-4ead-B452-CE8CD85FA049}";
inline constexpr char16_t kStop[] = u"{146c38d8-a4de-11dc-8314-0800200c9a66}";
inline constexpr char16_t kActivityBatch[] = u"{16279c9b-339f-424f-b162-eabfc8ff4b7d}";

// Requests to "velServicePipe" (kStop too: the client stops).
inline constexpr char16_t kEnsureClientRuns[] = u"{C38C5DC7-F597-46cf-A20D-15067F9F80F8}";
inline constexpr char16_t kRulesChanged[] = u"{44E58F82-955A-11DC-8210-F04E56D89593}";
inline constexpr char16_t kForgetVerified[] = u"{9E26ABFA-90E7-4363-8DC3-F0CDC33D8DFA}";
inline constexpr char16_t kReserved1[] = u"{96E950F0-6579-40ef-AF66-821565017347}";
inline constexpr char16_t kReserved2[] = u"{02C56689-0A25-4756-8505-62E802584191}";

// Replies.
inline constexpr char16_t kAllowed[] = u"{B3C9129B-0AA3-4070-A885-77684ADBF383}";
inline constexpr char16_t kAllowedCheckLanguage[] = u"{CDE6D481-3BA9-4116-A295-46BEDADED5F7}";
inline constexpr char16_t kBlocked[] = u"{34E7BE86-7C0F-4a16-B19E-5264F4AB9E3B}";
inline constexpr char16_t kRedirect[] = u"{316668EA-FD3A-40e0-8435-EECAC8A23403}";
inline constexpr char16_t kPermitted[] = u"{5BAE1E7A-A053-47b4-8A0B-D687EAF7ABF6}";

// The C field of a website check that asks for the 20-minute temporary access.
inline constexpr char16_t kAccessTimeOn[] = u"accessTimeOn";

// Field capacities in UTF-16 units, NUL included.
inline constexpr size_t kIdCapacity = 39;
inline constexpr size_t kFieldACapacity = 20;
inline constexpr size_t kFieldBCapacity = 1024;
inline constexpr size_t kFieldCCapacity = 1024;
inline constexpr size_t kFieldDCapacity = 260;
inline constexpr size_t kClientReplyCapacity = 39;  // replies read by the client
inline constexpr size_t kPeerReplyCapacity = 260;   // replies read by the service and the browser helper
inline constexpr size_t kRedirectTargetCapacity = 260;
inline constexpr size_t kActivityNameCapacity = 260;

inline bool isMessage(wstr_view id, const char16_t* known) { return equalsIgnoreCase(id, known); }

}  // namespace vel::msg
