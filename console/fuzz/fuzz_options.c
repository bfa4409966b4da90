/* Scans options over arbitrary words with an arbitrary option string (the input up to its
 * first newline). Every call must advance, end within argc calls, and report only what the
 * option string allows. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "consolet.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    char *text = malloc(size + 1);
    if (text == NULL)
        abort();
    memcpy(text, data, size);
    text[size] = '\0';
    char *newline = strchr(text, '\n');
    char *line = newline != NULL ? newline + 1 : text + size;
    if (newline != NULL)
        *newline = '\0';
    const char *options = text;

    cli_args args;
    (void)cli_split_args(line, &args);
    cli_option_state state;
    memset(&state, 0, sizeof state);
    int last_index = 1;
    for (int calls = 0;; calls++) {
        if (calls > args.argc + 1)
            abort();
        int c = cli_get_option(args.argc, args.argv, options, &state);
        if (memchr(state.errmsg, '\0', sizeof state.errmsg) == NULL)
            abort();
        if (c == -1)
            break;
        if (state.optind <= last_index || state.optind > args.argc)
            abort();
        last_index = state.optind;
        if (c == '?' && state.errmsg[0] != '\0') {
            if (state.optopt == 0)
                abort();
        } else if (c != 1) {
            /* A listed option; '?' itself may be one, and then it comes without an error. */
            if (c == ':' || strchr(options, c) == NULL || state.errmsg[0] != '\0')
                abort();
        }
    }
    free(text);
    return 0;
}
