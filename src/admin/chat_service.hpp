// Operator chat: conversations between the operator and one customer
// device each, keyed by the device's MAC text. Messages are stored in
// chat_messages (this file's record) and pushed live through the hub: a
// customer's message to every admin socket, an operator's answer to the
// portal sockets of the customer's pair (the MAC's live session's address),
// so a device that copied the MAC on another address does not read it; to
// every portal socket of the MAC when it has no session, as any device of
// that MAC reads the conversation then (chat_handler.hpp).
//
// Both routes hand the service canonical MACs (upper case with colons),
// which is the form portal sockets are registered under.
//
// Thread-safety: no lock of its own; the database serialises writes and the
// hub guards its sockets. SetHub is called once at start-up, before the
// HTTP server starts; without a hub messages are stored but not pushed, and
// a failed delivery never fails a send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/status.hpp"
#include "core/time.hpp"
#include "store/mapper.hpp"

namespace qv {

class Broadcaster;
class Database;

// A row of chat_messages (the record's documented field names).
struct ChatMessage {
  uint64_t ID = 0;
  std::string ClientMAC;  // <= 17, indexed; the conversation key
  std::string Sender;     // "operator" | "client"
  std::string Message;    // 1 to 500 bytes, not null
  bool Read = false;
  Time CreatedAt;
};

template <>
const TableDef<ChatMessage>& TableOf<ChatMessage>();
// {"id","clientMac","sender","message","read","createdAt"}
void to_json(nlohmann::json& j, const ChatMessage& m);

class ChatService {
 public:
  static constexpr size_t kMaxMessageBytes = 500;
  // A conversation keeps its newest this many messages; storing one more
  // drops the oldest.
  static constexpr int64_t kMaxStoredPerClient = 200;
  // All conversations together keep their newest this many messages (about
  // 10 MB at most), whatever number of MACs a device makes up.
  static constexpr int64_t kMaxStored = 20000;

  explicit ChatService(Database& db, int64_t max_stored = kMaxStored) : db_(db), max_stored_(max_stored) {}

  void SetHub(Broadcaster* hub) { hub_ = hub; }

  // Stores and pushes the message ("chat:message" with id, clientMac,
  // sender, message, createdAt), dropping the conversation's messages
  // older than its newest kMaxStoredPerClient and all messages older than
  // the newest max_stored. The rest of the pushed
  // message: errors (Invalid): "sender must be
  // 'operator' or 'client'", "message cannot be empty", "message exceeds 500
  // character limit"; (Error) "save chat message: <cause>".
  // session_ip: the address of the MAC's live session (nullopt: it has none),
  // where an operator's message is pushed.
  Result<ChatMessage> SendMessage(const std::string& mac, const std::string& sender, const std::string& message,
                                  const std::optional<std::string>& session_ip);
  // Newest first, at most limit rows (outside 1..200: 50). Error "get chat
  // messages: <cause>".
  Result<std::vector<ChatMessage>> GetMessages(const std::string& mac, int64_t limit);
  // Every unread message of the conversation (both senders) marked read.
  // Error "mark messages read: <cause>".
  qv::Status MarkRead(const std::string& mac);
  // Unread customer messages over all conversations. Error "count unread
  // messages: <cause>".
  Result<int64_t> GetUnreadCount();

 private:
  Database& db_;
  const int64_t max_stored_;
  Broadcaster* hub_ = nullptr;
};

}  // namespace qv
