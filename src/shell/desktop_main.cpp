// corvanel: the desktop program; with serve options, the server.
int main() { return 0; }
