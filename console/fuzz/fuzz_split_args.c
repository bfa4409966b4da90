/* Splits arbitrary lines: the words must lie inside the line, be NUL-terminated there, never
 * overlap, come in order and number at most 128; lower-casing must keep the length. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "consolet.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    char *line = malloc(size + 1);
    if (line == NULL)
        abort();
    memcpy(line, data, size);
    line[size] = '\0';
    size_t text_length = strlen(line);

    cli_args args;
    int result = cli_split_args(line, &args);
    if (result != 0 && result != -1)
        abort();
    if (args.argc < 0 || args.argc > CLI_MAX_ARGS || (result == -1 && args.argc != CLI_MAX_ARGS))
        abort();
    const char *previous_end = line;
    for (int i = 0; i < args.argc; i++) {
        const char *word = args.argv[i];
        if (word < previous_end || word > line + text_length)
            abort();
        size_t word_length = strnlen(word, (size_t)(line + text_length - word) + 1);
        if (word + word_length > line + text_length)
            abort();
        previous_end = word + word_length + 1;
    }

    memcpy(line, data, size);
    line[size] = '\0';
    cli_lower(line);
    if (strlen(line) != text_length)
        abort();
    free(line);
    return 0;
}
