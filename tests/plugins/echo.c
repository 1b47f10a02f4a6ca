/* Test plug-in: returns its argument unchanged (a pointer into the server's buffer). */
char* PluginProcess(char* text) { return text; }
