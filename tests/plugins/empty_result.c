/* Test plug-in: returns a lone zero byte, the empty text. */
static char empty[] = "";

char* PluginProcess(char* text) {
    (void)text;
    return empty;
}
