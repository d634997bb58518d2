CreateObject("WScript.Shell").Run "cmd.exe /c ""C:\Temp\a""b\zephra_apply_update.cmd""", 0, False
