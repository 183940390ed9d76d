// A library for the hook chooser's tests: its own list of entry points,
// not in name order, with names that hold "_init" and "_fini" and one that
// is no UTF-8, and a function that is not on it.
extern "C" {

void zeta_hook() {}
void alpha_hook() {}
void start_init_x() {}
void middle_fini() {}
void aaa_unlisted() {}

const char** tellum_get_exported_symbols()
{
    static const char* names[] = {"zeta_hook", "alpha_hook", "start_init_x", "middle_fini", "odd\xff\xfe_hook", nullptr};
    return names;
}

} // extern "C"
