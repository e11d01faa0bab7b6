// The local stack and the shared browser-test pieces live in tools/ (used by
// the tests and bench/ alike); this path stays for the test files.
export * from '../../tools/local_stack.mjs';
