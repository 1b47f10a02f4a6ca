/* Test plug-in: returns bytes that no codeset the tests run under can convert. */
static char bytes[] = "\xff\xfe";

char* PluginProcess(char* text) {
    (void)text;
    return bytes;
}
