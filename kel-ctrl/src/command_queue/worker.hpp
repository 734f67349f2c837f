#pragma once
// The consuming side of the command queue: keeps the stream TOVU_KEL_CMD and this back-end
// server's durable pull consumer in place, pulls the commands addressed to it and handles them
// strictly one at a time (decode, refuse foreign ids, replay cached replies, execute, then
// cache, reply, announce and acknowledge).
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "command_queue/executor.hpp"
#include "command_queue/messages.hpp"
#include "command_queue/nats_link.hpp"

namespace kel_ctrl::command_queue {

inline constexpr std::string_view kCommandStream = "TOVU_KEL_CMD";
inline constexpr std::string_view kCommandStreamDescription = "kel-ctrl command queue";
inline constexpr std::string_view kCommandStreamSubjects = "kel.cmd.>";
inline constexpr std::chrono::seconds kConsumerAckWait{600};
inline constexpr std::chrono::seconds kConsumerInactiveThreshold{86400};

struct WorkerTiming {
  int batch = 200;
  std::chrono::milliseconds fetch_expiry{30000};
  std::chrono::milliseconds heartbeat{15000};
  // Pause after a failed bootstrap or a failed message loop.
  std::chrono::milliseconds retry_pause{5000};
};

class CommandWorker {
 public:
  // Holds the four and an empty reply cache; no input or output.
  CommandWorker(std::shared_ptr<NatsLink> link, std::shared_ptr<CommandExecutor> executor, std::string backend_id,
                WorkerTiming timing = {});

  // Bootstraps, consumes, and after a failure pauses and starts over; ends only after stop().
  static boost::asio::awaitable<void> run_loop(CommandWorker worker);
  // The loop ends once its current pull or pause is over (shutdown and tests).
  void stop() const;

  boost::asio::awaitable<std::expected<void, std::string>> ensure_stream_and_consumer() const;
  // Success when the message stream ends; an error when it cannot be opened.
  boost::asio::awaitable<std::expected<void, std::string>> process_messages() const;
  // Takes the message; an error only when the acknowledgement of a handled command fails.
  boost::asio::awaitable<std::expected<void, std::string>> handle_message(natsMsg* message) const;

  boost::asio::awaitable<CommandReply> run_create(const Json& payload, CommandContext context) const;
  boost::asio::awaitable<CommandReply> run_create_from_archive(const Json& payload, CommandContext context) const;
  boost::asio::awaitable<CommandReply> run_delete(const Json& payload) const;
  void publish_reply(const std::string& reply_to, const CommandReply& reply) const;
  void publish_event(std::string_view command_type, const CommandReply& reply) const;

  static CommandReply reply_from_err(const AppError& error);
  static std::optional<CommandReply> backend_mismatch_reply(std::string_view envelope_backend_id,
                                                            std::string_view worker_backend_id,
                                                            std::string_view command_id);

  const std::string& backend_id() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kel_ctrl::command_queue
