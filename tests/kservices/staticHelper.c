/* The smallest program there is: statically linked, so its start opens no interpreter. */
int main(void) { return 0; }
