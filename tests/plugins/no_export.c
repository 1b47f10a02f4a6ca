/* Test plug-in: a library without "PluginProcess". */
char* Process(char* text) { return text; }
