// A validating scan for payloads whose members the library never reads: it
// answers "would cJSON_Parse accept this text?" without building a tree, so
// a message costs no memory beyond its own bytes.
#ifndef CORE_SRC_JSON_SCAN_H
#define CORE_SRC_JSON_SCAN_H

// The nesting depth the linked cJSON allows (its CJSON_NESTING_LIMIT, which
// json_scan.cc asserts).
#define JSON_SCAN_NESTING_LIMIT 1000

// True exactly when cJSON_Parse(text) would return a document: the text is
// read up to its first zero byte, a BOM and white space (bytes 1..32) may
// lead, whatever follows the first complete value is ignored, containers
// nest at most JSON_SCAN_NESTING_LIMIT deep, numbers are what strtod takes
// from the run of number characters, strings are not checked for UTF-8,
// and \u escapes follow cJSON's own rules.  text may not be null.
bool JsonTextParses(const char *text);

#endif  // CORE_SRC_JSON_SCAN_H
