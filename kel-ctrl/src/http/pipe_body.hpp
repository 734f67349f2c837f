#pragma once
// A bounded pipe between a coroutine that writes a stream and a transfer thread that sends it
// as a request body. The writer waits (without blocking its thread) while the buffer is full;
// the reader blocks its own thread until bytes, the end or an abort arrive.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proc/writer.hpp"

namespace kel_ctrl::http {

class PipeBody final : public proc::AsyncWriter {
 public:
  explicit PipeBody(std::size_t capacity);

  // Writer side. A write after the reader closed fails with a broken pipe.
  boost::asio::awaitable<proc::WriteSome> write_some(std::string_view data) override;
  // The stream is complete: the reader sees its end after the buffered bytes.
  void finish();
  // The stream failed: the reader gets an error at once, so the body is never completed.
  void abort(std::string why);

  // Reader side (blocking): up to `capacity` bytes, 0 at the end, or the writer's abort.
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t capacity);
  // Reader side, never waiting: up to `capacity` of the bytes buffered now; 0 when there are
  // none (the end and an abort are for the next `read` to report).
  std::size_t read_now(char* buffer, std::size_t capacity);
  // Reads that wait past this fail (the transfer's own time limit).
  void set_deadline(std::chrono::steady_clock::time_point deadline);
  // The transfer is over: waiting and later writes fail.
  void close_reader();

  // A write failed because the reader had closed.
  bool write_refused() const;

 private:
  // Runs `resume` once a write may go on (space, or the reader gone).
  void wait_for_room(std::function<void()> resume);
  // Takes the parked writer, to resume it after the lock is released.
  std::function<void()> take_waiter();
  // Moves up to `capacity` buffered bytes out (the lock held); sets `resume` when the writer may go on.
  std::size_t take_locked(char* buffer, std::size_t capacity, std::function<void()>& resume);

  mutable std::mutex mu_;
  std::condition_variable readable_;
  std::vector<char> ring_;
  std::size_t head_ = 0, size_ = 0;
  bool finished_ = false, reader_closed_ = false, refused_ = false;
  std::optional<std::string> aborted_;
  std::function<void()> waiter_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace kel_ctrl::http
