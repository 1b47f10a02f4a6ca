/* Test plug-in: returns bytes that neither ASCII nor UTF-8 can convert. */
static char bytes[] = "\xff\xfe";

char* PluginProcess(char* text) {
    (void)text;
    return bytes;
}
