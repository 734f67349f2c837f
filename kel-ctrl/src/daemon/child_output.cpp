/*
 * Starts a program with its output and error streams on two pipes, reads both until they close,
 * then reaps the child. The call blocks its thread throughout and sets no time limit.
 */
#include "daemon/child_output.hpp"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tovvmd {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

struct Pipe {
  // -1 marks an end that is not open, so the destructor also copes with a pipe that was never
  // created.
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close_end(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    // Resetting it keeps the destructor from closing the same number again after it may have been
    // reused.
    fds[i] = -1;
  }
};

}  // namespace

std::expected<CapturedOutput, std::error_code> run_and_capture(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  Pipe out, err;
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 below do
  // not inherit the flag and survive the exec.
  if (::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(err.fds, O_CLOEXEC) != 0) return std::unexpected(last_error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  std::vector<char*> args;
  // The pointers refer to the caller's strings, and the list must end with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself instead of setting errno.
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  // The parent must drop its write ends, or the reads below would never see end of file.
  out.close_end(1);
  err.close_end(1);

  CapturedOutput result;
  pollfd polls[2] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  char buf[8192];
  // Both pipes are drained together, because a child blocked on one full pipe would never finish
  // the other.
  while (open_streams > 0) {
    if (::poll(polls, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // the child is still reaped below
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also sets revents, and the read then returns 0 and ends that
      // stream.
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      ssize_t n = ::read(polls[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors; the real one is still held by its Pipe and closed on
        // return.
        polls[i].fd = -1;
        --open_streams;
      }
    }
  }
  while (::waitpid(pid, &result.wait_status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace tovvmd
