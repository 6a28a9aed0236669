// What both ends of the local channel agree on: the topic rule, the items, the header
// element of advise payloads and the time a client waits for a shell command's reply.
#pragma once

// Topic prefix a client must connect with (case-sensitive).
#define PV_IPC_TOPIC_PREFIX "pvIpc"
// The one advise item: delivery data and sync signals.
#define PV_IPC_ADVISE_DELIVERY "advise_delivery"
// First word of a request item; the rest of the item is a shell command line.
#define PV_IPC_SHELL_COMMAND "shell_command"
// How long a client's worker waits for the reply to a shell command (the GUI thread waits no
// longer than the channel's reply time-out). A command runs to its end before its reply goes
// out; the slowest within the transfer limits is the self test against a peer that accepts
// connections and then stalls (about 810 s: four GETs and the folder request, each bounded by
// its connect time-out and the 120 s low-speed limit).
constexpr int PV_IPC_SHELL_COMMAND_REPLY_TIMEOUT_MS = 900000;

// Header element of every advise payload.
#define PV_SIGNAL_KEY "signal"
#define PV_SIGNAL_DELIVERY_MODEL "delivery_model"
#define PV_SIGNAL_SYNC_START "sync_start"
#define PV_SIGNAL_SYNC_FINISHED "sync_finished"
#define PV_SIGNAL_TIMESTAMP_KEY "timestamp"
#define PV_OPTIONS_KEY "options"
#define pvOPTIONS_NONE ""
#define pvOPTIONS_REPLACE "replace"

// The whole delivery index: its header element says so under this key. The client's list
// becomes exactly the index's rows, as with "replace". An index too large for one message
// comes in parts, each an array of its own that begins with the index's header element (the
// first part's tells the options); the parts come one after the other, nothing between them.
#define PV_INDEX_KEY "index"
// A part after which more of the index follows.
#define PV_INDEX_PART "part"
// The part that completes the index (the whole index, when it comes in one payload).
#define PV_INDEX_LAST "last"
// The header alone: the index is the one the client was sent last, nothing changed since.
#define PV_INDEX_UNCHANGED "unchanged"
// The header alone: no index could be made; PV_INDEX_ERROR_KEY says why.
#define PV_INDEX_FAILED "failed"
#define PV_INDEX_ERROR_KEY "error"
