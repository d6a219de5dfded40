// A channel-4 payload as the intercom hands it over. An accepted message is exactly its status
// byte's length long, its payload lies inside the input, and only Data carries a payload.
#include <cli_intercom.h>

#include <stdint.h>
#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CliIntercomMessage message;
    if (!cli_intercom_message_parse(data, size, &message))
        return 0;
    if (size != 1U + message.length || message.length > CLI_INTERCOM_PAYLOAD_MAX)
        abort();
    if (message.payload != data + 1)
        abort();
    if (message.type != CliIntercomMessageTypeData && message.length != 0)
        abort();
    if (cli_intercom_status_byte(message.type, message.length) != data[0])
        abort();
    return 0;
}
