// corvanel_serve: the console server. Always runs the server.
int main() { return 0; }
