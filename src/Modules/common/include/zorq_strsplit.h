// The modules' one rule for comma lists in configurations: one or two
// commas separate items, three stand for a comma inside an item.
#ifndef ZORQ_STRSPLIT_H
#define ZORQ_STRSPLIT_H

// A null-terminated array of new strings (free with g_strfreev), or none
// when the text is none, yields no item, or holds an item of more than
// 1023 characters. Empty items are kept only when allow_blank is set. Each
// item is logged at level 7 under "[<tag>] ".
char **am_config_strsplit(const char *text, int allow_blank, const char *tag);

#endif
