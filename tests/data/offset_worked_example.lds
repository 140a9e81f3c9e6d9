                                                 
SECTIONS{                                                                   
  PROVIDE (__executable_start = SEGMENT_START("text-segment", 0));        
  . = SEGMENT_START("text-segment", 0) + SIZEOF_HEADERS;                  
                                                 
  . = 0x200;                                                       
/*LOAD 1*/                                                                  
  .note      : { *(.note) }                                                 
  .dynsym    : { *(.dynsym) }                                               
  .gnu.hash  : { *(.gnu.hash) }                                             
  .hash      : { *(.hash) }                                                 
  .dynstr    : { *(.dynstr) }                                               
  .rela.dyn   ALIGN (8)    : { *(.rela.dyn) }                               
  .rodata                  : { *(.rodata) }                                 
  . = ALIGN(0x100);                                                       
/*LOAD 2*/                                                                  
  .text       :{ *(.text)*(.text.*) }                                       
  . = ALIGN(0x100);                                                       
/*LOAD 3*/                                                                  
 .data.rel.ro : { *(.data.rel.ro.local* .gnu.linkonce.d.rel.ro.local.*)     
                  *(.data.rel.ro .data.rel.ro.* .gnu.linkonce.d.rel.ro.*) } 
 .dynamic     : { *(.dynamic) }                                             
                                                 
  . = 0x800;                                           
  .data       :{                                                            
*(.data.g1) *(.data.g2) *(.gnu.linkonce.d.*)SORT(CONSTRUCTORS)}                                                 
  . = 0x840;                                            
  .bss   ALIGN (4)          :{                                              
*(.bss.g3) }}