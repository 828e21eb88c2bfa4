// Status codes of the Notes access layer. Every failing operation throws one of these as an
// `unsigned long`; `error_text` turns a code into its message. Each code has its own text, so
// an administrator can tell every failure from every other by the message alone.
#pragma once

namespace notes_error {

// The status that the text find answers when the text holds no match (it is returned, not
// thrown).
constexpr unsigned long kTextNotFound = 0xD0000122;

// Session.
constexpr unsigned long kSessionNotStarted = 0xD0000201;
constexpr unsigned long kSessionAlreadyStarted = 0xD0000202;
constexpr unsigned long kSettingsUnreadable = 0xD0000203;
constexpr unsigned long kSettingsMalformed = 0xD0000204;

// Databases.
constexpr unsigned long kDatabaseNotFound = 0xD0000210;
constexpr unsigned long kNotADatabase = 0xD0000211;
constexpr unsigned long kDatabaseDamaged = 0xD0000212;
constexpr unsigned long kDatabaseBusy = 0xD0000213;
constexpr unsigned long kDatabaseFull = 0xD0000214;
constexpr unsigned long kDatabaseIo = 0xD0000215;
constexpr unsigned long kDatabaseNotOpen = 0xD0000216;
constexpr unsigned long kDatabaseExists = 0xD0000217;
constexpr unsigned long kDatabaseReadOnly = 0xD0000218;
constexpr unsigned long kDatabaseFailure = 0xD0000219;
constexpr unsigned long kDatabaseReplaced = 0xD000021A;
// A database on a PostgreSQL server: the server cannot be reached (or the connection to it
// was lost), and a write refused because this monitor no longer holds the database's lease.
constexpr unsigned long kDatabaseUnreachable = 0xD000021B;
constexpr unsigned long kLeaseNotHeld = 0xD000021C;

// Views.
constexpr unsigned long kViewNotFound = 0xD0000220;
constexpr unsigned long kViewNotOpen = 0xD0000221;
constexpr unsigned long kEntryOutOfRange = 0xD0000222;

// Documents and items.
constexpr unsigned long kNullHandle = 0xD0000230;
constexpr unsigned long kDocumentNotFound = 0xD0000231;
constexpr unsigned long kDocumentNotOpen = 0xD0000232;
constexpr unsigned long kItemExists = 0xD0000233;
constexpr unsigned long kItemNotFound = 0xD0000234;
constexpr unsigned long kBadArgument = 0xD0000235;
constexpr unsigned long kBadItemName = 0xD0000236;

// Texts and numbers.
constexpr unsigned long kNotANumber = 0xD0000240;
constexpr unsigned long kTextPosition = 0xD0000241;

// Servers.
constexpr unsigned long kServerUnknown = 0xD0000250;
constexpr unsigned long kServerRefused = 0xD0000251;
constexpr unsigned long kServerTimeout = 0xD0000252;
constexpr unsigned long kServerReplyTooLong = 0xD0000253;
constexpr unsigned long kServerUnreachable = 0xD0000254;
constexpr unsigned long kServerClosed = 0xD0000255;

// Agents.
constexpr unsigned long kAgentNotFound = 0xD0000260;
constexpr unsigned long kAgentNotOpen = 0xD0000261;
constexpr unsigned long kAgentStartFailed = 0xD0000262;
constexpr unsigned long kAgentFailed = 0xD0000263;
constexpr unsigned long kAgentTimeout = 0xD0000264;

}  // namespace notes_error
