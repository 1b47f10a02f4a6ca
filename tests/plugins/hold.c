/* Test plug-in: holds the thread that calls it. For the message "hold" it makes the file "held" in the
 * working directory and then waits until something opens the FIFO "release" there for writing; every text
 * passes unchanged. */
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

char* PluginProcess(char* text) {
    if (text != NULL && strcmp(text, "hold") == 0) {
        int held = open("held", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (held >= 0) close(held);
        int release = open("release", O_RDONLY); /* blocks until a writer opens it */
        if (release >= 0) close(release);
    }
    return text;
}
