// ChatService: the chat_messages table and the live push.
#include "admin/chat_service.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "http/broadcaster.hpp"
#include "store/database.hpp"

namespace qv {

template <>
const TableDef<ChatMessage>& TableOf<ChatMessage>() {
  // Built once on first call and shared by every Insert, Find and Count on ChatMessage.
  static const TableDef<ChatMessage> t{"chat_messages",
                                       {
                                           Col(&ChatMessage::ID, "id", kPrimaryKey),
                                           Col(&ChatMessage::ClientMAC, "client_mac", kIndex),
                                           Col(&ChatMessage::Sender, "sender"),
                                           Col(&ChatMessage::Message, "message", kNotNull),
                                           Col(&ChatMessage::Read, "read", 0, false),
                                           Col(&ChatMessage::CreatedAt, "created_at", kCreatedAt),
                                       }};
  return t;
}

// Used for list and send responses; unlike the live push payload it includes "read".
void to_json(nlohmann::json& j, const ChatMessage& m) {
  j = {{"id", m.ID},           {"clientMac", m.ClientMAC}, {"sender", m.Sender},
       {"message", m.Message}, {"read", m.Read},           {"createdAt", m.CreatedAt.Rfc3339()}};
}

Result<ChatMessage> ChatService::SendMessage(const std::string& mac, const std::string& sender,
                                             const std::string& message, const std::optional<std::string>& session_ip) {
  // Checked in this order: sender, then emptiness, then size; a rejected message is neither stored
  // nor pushed.
  if (sender != "operator" && sender != "client") {
    return qv::Status::Invalid("sender must be 'operator' or 'client'");
  }
  if (message.empty()) return qv::Status::Invalid("message cannot be empty");
  // The limit counts bytes, so text with multibyte characters is refused below 500 characters.
  if (message.size() > kMaxMessageBytes) return qv::Status::Invalid("message exceeds 500 character limit");
  ChatMessage m;
  m.ClientMAC = mac;
  m.Sender = sender;
  m.Message = message;
  // A failed insert returns before any trimming or push.
  if (qv::Status s = Insert(db_, m); !s.ok()) return s.Wrap("save chat message");
  // One device (or one pranked MAC) cannot fill the flash: only the newest
  // messages of a conversation stay. A failure leaves a few more rows.
  if (auto dropped = db_.Exec(
          "DELETE FROM chat_messages WHERE client_mac = ? AND id <= (SELECT id FROM chat_messages WHERE client_mac = ? "
          "ORDER BY id DESC LIMIT 1 OFFSET ?)",
          {mac, mac, kMaxStoredPerClient});
      !dropped.ok()) {
    // Trim failures are only logged; the send still succeeds.
    log::Warn("chat: failed to drop old messages", {{"mac", mac}, {"error", dropped.status().message()}});
  }
  // Same shape as the per-conversation trim: the subquery takes the id at position max_stored_
  // (counting from 0) in descending id order, the newest row past the cap; e.g. with rows 1..20001
  // it picks 1 and deletes it. With no more rows than the cap it yields NULL, and id <= NULL
  // matches nothing.
  if (auto dropped = db_.Exec(
          "DELETE FROM chat_messages WHERE id <= (SELECT id FROM chat_messages ORDER BY id DESC LIMIT 1 OFFSET ?)",
          {max_stored_});
      !dropped.ok()) {
    log::Warn("chat: failed to drop old messages", {{"error", dropped.status().message()}});
  }
  log::Info("chat: message sent", {{"mac", mac}, {"sender", sender}});
  if (hub_ != nullptr) {
    // The payload is built from the same record returned to the caller, without "read".
    const nlohmann::json data = {{"id", m.ID},
                                 {"clientMac", m.ClientMAC},
                                 {"sender", m.Sender},
                                 {"message", m.Message},
                                 {"createdAt", m.CreatedAt.Rfc3339()}};
    // An operator's answer goes to the live session's address when known, else to every portal
    // socket of the MAC; a customer's message goes to the admin sockets.
    if (sender == "operator" && session_ip) {
      hub_->BroadcastToPortal(mac, *session_ip, "chat:message", data);
    } else if (sender == "operator") {
      hub_->BroadcastToPortalMAC(mac, "chat:message", data);
    } else {
      hub_->BroadcastToAdmin("chat:message", data);
    }
  }
  return m;
}

Result<std::vector<ChatMessage>> ChatService::GetMessages(const std::string& mac, int64_t limit) {
  // Outside 1..200 falls back to 50, e.g. 0 or 500 both give 50.
  if (limit < 1 || limit > 200) limit = 50;
  // id breaks ties between messages sharing a created_at.
  auto rows = Find<ChatMessage>(db_, "client_mac = ? ORDER BY created_at DESC, id DESC LIMIT ?", {mac, limit});
  if (!rows.ok()) return rows.status().Wrap("get chat messages");
  return rows;
}

qv::Status ChatService::MarkRead(const std::string& mac) {
  // Only rows still unread are updated; a conversation with none is not an error.
  auto n = db_.Exec("UPDATE chat_messages SET \"read\" = 1 WHERE client_mac = ? AND \"read\" = 0", {mac});
  if (!n.ok()) return n.status().Wrap("mark messages read");
  return qv::Status();
}

Result<int64_t> ChatService::GetUnreadCount() {
  // Only customer messages count; the operator's own messages never raise the badge.
  auto n = Count<ChatMessage>(db_, "sender = ? AND \"read\" = 0", {std::string("client")});
  if (!n.ok()) return n.status().Wrap("count unread messages");
  return n;
}

}  // namespace qv
