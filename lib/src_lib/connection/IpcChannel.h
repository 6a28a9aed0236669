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
