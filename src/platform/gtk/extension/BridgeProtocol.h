#pragma once

// The messages between the web-process extension and the UI process. Shared by both sides and
// free of toolkit headers.
namespace zv::gtk::bridge {

// UI process → extension, at web-process start: a(sb) = (handler name, answers with a reply).
inline constexpr const char* kHandlersType = "a(sb)";

// Extension → UI process: (ssbst) = handler name, body as JSON, posted from the main frame,
// the posting frame's URL at the time of the call, the frame's id.
// kPost expects no reply; kCall is answered with kReply.
inline constexpr const char* kPost = "bridge.post";
inline constexpr const char* kCall = "bridge.call";
inline constexpr const char* kMessageType = "(ssbst)";

// UI process → extension, the answer to kCall: (bs) = resolved, then the value as JSON when
// resolved or the error text when rejected.
inline constexpr const char* kReply = "bridge.reply";
inline constexpr const char* kReplyType = "(bs)";

// The file name of the extension module inside its directory.
inline constexpr const char* kModuleFileName = "libzorvanti-bridge.so";

} // namespace zv::gtk::bridge
