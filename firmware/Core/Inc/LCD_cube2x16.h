// The character LCD module: a 16x2 HD44780-compatible display on port D, 4-bit bus, written only.
// Display addresses are the controller's DDRAM addresses (row 1 0x00-0x0F, row 2 0x40-0x4F);
// bit 7 of `pos` is ignored. LZB != 0 blanks a field's leading zeros.
#pragma once

extern "C" {
// Counted busy-wait of `loops` passes (none for loops <= 0).
void delay(long loops);
// Bus layer: one nibble strobed on E; one byte as data (RS high) or as an instruction (RS low).
void LCD_nib(char nib);
void LCD_char(char ch);
void LCD_cmd(char ch);
// Text from display address `pos`.
void LCD_string(const char* str, char pos);
void LCD_clear(void);
// Port D's display pins as outputs, the power-on wait, initialisation by instruction, clear.
void LCD_init(void);
// Sign and seven digits of arg1 into ch[0..7], NUL in ch[8]; ch[0..6] must be 0 on entry.
void Bin2String(int arg1, char* ch);
// Fixed-width right-aligned numeric fields from `pos`: 7 digits, sign and 7, 5, sign and 5,
// sign and 3.
void LCD_uInt32(int arg1, char pos, char LZB);
void LCD_sInt32(int arg1, char pos, char LZB);
void LCD_uInt16(int arg1, char pos, char LZB);
void LCD_sInt16(int arg1, char pos, char LZB);
void LCD_sInt3DG(int arg1, char pos, char LZB);
}
