/*
 * Supplies the shared do-nothing logger that loggerFromContext returns when a context carries
 * none.
 */
#include "logutil/context_logger.hpp"

namespace logutil {

const Logger& nopLogger() {
  // A default Logger has no core: records are dropped, but fatal still exits.
  static const Logger nop;
  return nop;
}

}  // namespace logutil
