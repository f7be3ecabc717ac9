#include "command_table.h"

namespace hsmsim {

CommandSpan crypto_aead_commands() {
    return {nullptr, 0};
}

}  // namespace hsmsim
