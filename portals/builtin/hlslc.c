// Compiles one HLSL program (entry "main", ps_5_0 unless a profile is given) to DXBC with D3DCompile.
#include <windows.h>
#include <d3dcompiler.h>
#include <stdio.h>
#include <stdlib.h>
int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) { fprintf(stderr, "usage: hlslc IN.hlsl OUT.dxbc [PROFILE]\n"); return 2; }
  FILE* f = fopen(argv[1], "rb"); if (!f) { perror(argv[1]); return 1; }
  fseek(f, 0, SEEK_END); long n = ftell(f); fseek(f, 0, SEEK_SET);
  char* text = malloc(n); fread(text, 1, n, f); fclose(f);
  ID3DBlob* code = NULL; ID3DBlob* errors = NULL;
  HRESULT hr = D3DCompile(text, n, argv[1], NULL, NULL, "main", argc == 4 ? argv[3] : "ps_5_0",
                          D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &errors);
  if (errors) fprintf(stderr, "%.*s", (int)errors->lpVtbl->GetBufferSize(errors), (const char*)errors->lpVtbl->GetBufferPointer(errors));
  if (FAILED(hr)) { fprintf(stderr, "D3DCompile failed: 0x%08lX\n", hr); return 1; }
  FILE* o = fopen(argv[2], "wb"); if (!o) { perror(argv[2]); return 1; }
  fwrite(code->lpVtbl->GetBufferPointer(code), 1, code->lpVtbl->GetBufferSize(code), o); fclose(o);
  return 0;
}
