from vesk.cli import main

main()
