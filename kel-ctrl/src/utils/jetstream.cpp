/*
 * Sets up a work-queue stream through the NATS C client and turns the client's failures into
 * readable text.
 */
#include "utils/jetstream.hpp"

#include <string_view>

namespace kel_ctrl::utils {

std::string nats_error_text(natsStatus status) {
  const char* last = nats_GetLastError(nullptr);
  std::string_view text = last != nullptr ? last : "";
  if (text.starts_with('(')) {
    // With "(js.c:42): no responders" the 3 characters of "): " go too, leaving "no responders".
    if (auto end = text.find("): "); end != std::string_view::npos) text.remove_prefix(end + 3);
  }
  return text.empty() ? natsStatus_GetText(status) : std::string(text);
}

std::optional<std::string> ensure_work_queue_stream(jsCtx* js, const std::string& name, const std::string& description,
                                                    const std::string& subjects) {
  // The configuration only borrows these C strings, so name, description and subjects must outlive
  // the calls below.
  const char* subject_list[] = {subjects.c_str()};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  cfg.Description = description.c_str();
  cfg.Subjects = subject_list;
  cfg.SubjectsLen = 1;
  cfg.Retention = js_WorkQueuePolicy;
  cfg.Storage = js_FileStorage;
  cfg.Discard = js_DiscardOld;
  // 0 leaves each limit, the maximum age and the replica count to the server's defaults.
  cfg.MaxMsgs = 0;
  cfg.MaxBytes = 0;
  cfg.MaxMsgsPerSubject = 0;
  cfg.MaxConsumers = 0;
  cfg.MaxAge = 0;
  cfg.Replicas = 0;
  jsErrCode code{};
  natsStatus s = js_AddStream(nullptr, js, &cfg, nullptr, &code);
  // Only a name already in use leads to an update; any other failure of the add is reported as it
  // is.
  if (s != NATS_OK && code == JSStreamNameExistErr) s = js_UpdateStream(nullptr, js, &cfg, nullptr, &code);
  if (s == NATS_OK) return std::nullopt;
  return nats_error_text(s);
}

}  // namespace kel_ctrl::utils
