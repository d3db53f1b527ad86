/*
 * module.c - the _zipwriter extension module: the Writer type, length(), OrderError and the
 * output kinds the Python layer chooses between. zipwriter/__init__.py is its face.
 */
#include "binding.h"

/* Created in module_exec and NULL until then. This global keeps its own reference, as
   PyModule_AddObjectRef takes another for the module, so writer.c can raise it whatever happens to
   the module's attribute. */
PyObject *binding_ordererror;

/* A function with METH_KEYWORDS takes three arguments, but the table's type has two; the cast
   through void (*)(void) converts it without a compiler warning. The flags must match each
   function's real signature, as the interpreter calls by them. */
static PyMethodDef module_methods[] = {
    {"length", (PyCFunction)(void (*)(void))binding_length, METH_VARARGS | METH_KEYWORDS,
     "length(plans, /, *, timeflags=0, comment=None, offset=0)\n--\n\n"
     "The exact length of an archive of the plans."},
    {"deflate", (PyCFunction)(void (*)(void))binding_deflate, METH_VARARGS | METH_KEYWORDS,
     "deflate(data, /, *, level=None)\n--\n\n"
     "(deflated, crc): data deflated as write() deflates a whole entry at that level (raw\n"
     "deflate, None: zlib's default), and its CRC-32, computed without the GIL: deflate in\n"
     "threads, then write_raw(name, deflated, len(data), crc) in order gives the bytes write()\n"
     "would."},
    {"_deflate_files", (PyCFunction)binding_deflatefiles, METH_VARARGS,
     "_deflate_files(paths, level): write_files' batches, read and deflated without the GIL."},
    {NULL, NULL, 0, NULL}};

/* Returns -1 with an exception set at the first step that fails. PyType_Ready comes first, as it
   fills in the static type's inherited slots before Python code can reach it. */
static int module_exec(PyObject *module) {
  if (PyType_Ready(&binding_writertype) < 0) return -1;
  if (PyModule_AddObjectRef(module, "Writer", (PyObject *)&binding_writertype) < 0) return -1;
  /* ValueError is the base, so a caller catching ValueError catches this too. */
  binding_ordererror = PyErr_NewExceptionWithDoc(
      "zipwriter.OrderError",
      "A call out of order: an entry or close() while a streamed entry is open, a call on a\n"
      "closed writer. Nothing was written; the open entry may go on.",
      PyExc_ValueError, NULL);
  if (binding_ordererror == NULL ||
      PyModule_AddObjectRef(module, "OrderError", binding_ordererror) < 0)
    return -1;
  if (PyModule_AddIntConstant(module, "OUTPUT_DESCRIPTOR", OUTPUT_DESCRIPTOR) < 0 ||
      PyModule_AddIntConstant(module, "OUTPUT_CALLABLE", OUTPUT_CALLABLE) < 0 ||
      PyModule_AddIntConstant(module, "OUTPUT_WRITEMETHOD", OUTPUT_WRITEMETHOD) < 0 ||
      PyModule_AddIntConstant(module, "OUTPUT_MEMORY", OUTPUT_MEMORY) < 0 ||
      PyModule_AddIntConstant(module, "TIMES_EXTENDED", ZS_TIMES_EXTENDED) < 0 ||
      PyModule_AddIntConstant(module, "TIMES_LOCAL", ZS_TIMES_LOCAL) < 0 ||
      PyModule_AddIntConstant(module, "TIMES_NTFS", ZS_TIMES_NTFS) < 0 ||
      PyModule_AddIntConstant(module, "MAX_NAME", BINDING_MAXNAME) < 0 ||
      PyModule_AddIntConstant(module, "FILE_PIECE", BINDING_FILEPIECE) < 0 ||
      PyModule_AddStringConstant(module, "LIBRARY_VERSION", ZS_VERSION) < 0)
    return -1;
  return 0;
}

/* An m_size of -1 says that the module keeps its state in C globals, here the exception and the
   static type. */
static struct PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    .m_name = "zipwriter._zipwriter",
    .m_doc = "The zipwriter library's calls; the package zipwriter is their face.",
    .m_size = -1,
    .m_methods = module_methods,
};

PyMODINIT_FUNC PyInit__zipwriter(void) {
  PyObject *module = PyModule_Create(&module_definition);
  /* Py_CLEAR drops the half-filled module and leaves NULL to return, which with the exception set
     makes the import fail. */
  if (module != NULL && module_exec(module) < 0) Py_CLEAR(module);
  return module;
}
