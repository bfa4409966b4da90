/*
 * Functions that the two units of the library share but do not export. The library is built
 * with hidden visibility, so nothing here leaves libconsolet.
 */
#ifndef CLI_COMMON_INTERNAL_H
#define CLI_COMMON_INTERNAL_H

#include <stdint.h>

/* Parses a number text as the parameter functions accept it into 64 bits (a minus sign
 * negates modulo 2^64). Returns 0 with *value set, or -1 leaving *value alone. */
int cli_parse_number(const char *text, uint64_t *value);

#endif /* CLI_COMMON_INTERNAL_H */
