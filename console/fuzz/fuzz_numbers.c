/* The number parsers against strtoull with base 0: a text is accepted exactly when strtoull
 * consumes all of it, without a range error, after at least one digit, and the values agree.
 * The 32-bit parsers and the port parser must agree with the 64-bit one. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "consolet.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 256)
        return 0;
    char text[257];
    memcpy(text, data, size);
    text[size] = '\0';

    errno = 0;
    char *end = NULL;
    unsigned long long reference = strtoull(text, &end, 0);
    int reference_ok = text[0] != '\0' && end != text && *end == '\0' && errno != ERANGE;

    uint64_t wide = 0;
    int wide_ok = cli_get_param_u64(text, &wide) == 0;
    if (wide_ok != reference_ok || (wide_ok && wide != reference))
        abort();

    void *pointer = NULL;
    if ((cli_get_param_pointer(text, &pointer) == 0) != wide_ok ||
        (wide_ok && (uintptr_t)pointer != (uintptr_t)wide))
        abort();

    uint32_t narrow = 0, param = 0;
    int narrow_ok = cli_parse_u32(text, &narrow) == 0;
    int param_ok = cli_get_param_u32(text, &param) == 0;
    if (narrow_ok != param_ok || narrow_ok != (wide_ok && wide <= UINT32_MAX) ||
        (narrow_ok && (narrow != wide || param != wide)))
        abort();

    uint16_t port = cli_parse_port_arg(text, 0);
    uint16_t expected_port = narrow_ok && narrow >= 1 && narrow <= 65535 ? (uint16_t)narrow : 0;
    if (port != expected_port)
        abort();
    return 0;
}
