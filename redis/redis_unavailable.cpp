// Builds without hiredis (Windows, or a Linux build where pkg-config did not
// find it): a Redis queue fails the start with its reason.
#include "platform/service.h"
#include "redis/redis_queue.h"

std::unique_ptr<work_source> make_redis_queue(const redis_settings&) {
  throw work_source_error(platform::not_supported_error(),
                          "type=\"redis\" is not available in this build (it was built without hiredis)");
}
