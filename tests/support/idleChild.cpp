// A harmless program that does nothing until it is ended; tests copy it under
// the names of programs the rules talk about and start it with any arguments.
#include <unistd.h>

int main() {
    for (;;) ::pause();
}
