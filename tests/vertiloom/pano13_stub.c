/* Stands in for a libpano13.so.3 that loads but lacks the transforms the
   mesh build needs (another version or build of the library). */
int vertiloom_test_pano13_stub = 1;
