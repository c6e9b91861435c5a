/* group_digits.h: tally's digit grouping (a comma every three digits), shared
   by the reference walks so that their report lines compare byte for byte. */
#ifndef TALLY_BENCH_GROUP_DIGITS_H
#define TALLY_BENCH_GROUP_DIGITS_H

#include <stdio.h>

static void Group(long long value, char *out) {
  char digits[32];
  int length = snprintf(digits, sizeof digits, "%lld", value);
  int lead = value < 0;
  for (int i = 0; i < length; ++i) {
    if (i > lead && (length - i) % 3 == 0)
      *out++ = ',';
    *out++ = digits[i];
  }
  *out = '\0';
}

#endif
