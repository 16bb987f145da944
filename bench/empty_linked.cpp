// Nothing but a return: linked to the program's libraries, it shows what loading them costs.
int main() { return 0; }
